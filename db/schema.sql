-- The shared tables the service reads and writes. InnoDB, utf8mb4 with one
-- case-insensitive collation, DATETIME for times, DECIMAL for money.
SET NAMES utf8mb4;
