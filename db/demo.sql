-- The demo tenant used by scripts/run.sh and by the README's "Try it" walk,
-- which the test suite runs against it (tests/readme_demo_test.cpp): a small
-- utility, portal "demo", whose rows agree with each other.
--
-- Demo credentials only: never load this file into a database that serves
-- real customers. Passwords are stored as the service stores them (the
-- SHA-1 hex digest); the logins, all Basic authentication:
--   demo        demo-password        utility administrator, every permission
--   supervisor  supervisor-password  administrator of vendor group V001
--   cashier1    cashier1-password    cashier of V001 (Credit), no permission
--   cashier2    cashier2-password    cashier of V001 (Credit), no permission
--   agent1      agent1-password      the shop of V002 (PrePaid), its administrator, no permission
--   system      the SystemUserToken of scripts/demo-config.toml
--
-- Times are fixed so the replies the README shows stay the same: the four
-- sales were made on 2026-12-01 (local time of the demo configuration's
-- zone), the rate plans in force then run until 2099.
--
-- The money agrees: every wallet balance is the sum of its journal, every
-- cashier's balance the sum of the sales of his open batch, every sale's
-- ledger postings balance (debits = credits), and an arrears balance is the
-- sum of its rows.

INSERT INTO portals (portal, portalname, header, subheader, footer, mnytext, mnysymbol, mnyplace, premnysymbol,
                     postmnysymbol, contact, defaultsgc, stsmode, taxperc, taxabbrev, receiptheader, dailyinterest,
                     created, lastmod)
  VALUES ('demo', 'Demo Utility', 'Demo Utility', 'Prepaid electricity', 'Thank you for your payment', 'JMD', '$',
          'before', '$', '', 'help@demo-utility.test', '600727', 'STS', 0.15, 'VAT',
          'Demo Utility - 1 Harbour Street, Kingston', 0, '2026-01-05 09:00:00', '2026-01-05 09:00:00');

-- Users: the operator, the cash desk of group V001 and a shop of group V002.
INSERT INTO systemusers (portal, login, passwd, name, email, systemrole, seclevel, active, vendor, vendornumber,
                         vendorlimit, speciallimit, created, lastmod)
  VALUES ('demo', 'demo', '3ce8d030d416d4d7d8c96b6ee19c8da70c15ee4e', 'Demo Operator', 'demo@demo-utility.test',
          'SysAdmin', 5, 1, 0, '', 0, 0, '2026-01-05 09:00:00', '2026-01-05 09:00:00'),
         ('demo', 'supervisor', '782cd60bb7dab0c1bcf6ef9c534a9c7d73b267bc', 'Sam Supervisor', '',
          'VENDORADM', 3, 1, 1, 'V001', 0, 0, '2026-01-05 09:05:00', '2026-01-05 09:05:00'),
         ('demo', 'cashier1', '40d4f0c6a075dab209f366b5afc8e34ef9a22adc', 'Cara Cashier', '',
          'CSR', 1, 1, 1, 'V001', 20000.00, 0, '2026-01-05 09:10:00', '2026-01-05 09:10:00'),
         ('demo', 'cashier2', '372388f7ce7a4b14b5fc885f995e524be2602cd3', 'Carl Cashier', '',
          'CSR', 1, 1, 1, 'V001', 20000.00, 0, '2026-01-05 09:10:00', '2026-01-05 09:10:00'),
         ('demo', 'agent1', '7923eb0a4cc819b068345e2e39eb1e650fa449c5', 'Corner Shop', '',
          'VENDORADM', 1, 1, 1, 'V002', 0, 0, '2026-01-05 09:15:00', '2026-01-05 09:15:00');

-- The utility administrator holds every permission of the catalogue; the
-- group administrator may manage his own group; the cashiers hold none.
INSERT INTO userperms (portal, login, perm)
  SELECT 'demo', 'demo', perm FROM perms WHERE active = 1;
INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'supervisor', 'selfmgvend');

INSERT INTO units (units, description) VALUES ('kWh', 'kilowatt-hours'), ('JMD', 'Jamaican dollars');

-- Tariff RES: two energy blocks, a levy and the fuel charge (tier A) by kWh,
-- the plans of 2024-2025 and those in force since 2026; a monthly customer
-- charge and the kVA charges of a single-phase supply.
INSERT INTO tariff (portal, tariff, description, muni, tariffgroup)
  VALUES ('demo', 'RES', 'Residential', 'Kingston', 'Domestic');

INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, lastmod, usagebasestart, rateplandesc,
                      units, taxable, coa, arcoa)
  VALUES ('demo', 'RES', 'Energy', 'B1', 6.000000, '2024-01-01 00:00:00', '2025-12-31 23:59:59',
          '2023-12-01 09:00:00', 0, 'Energy, first 100 kWh', 'kWh', 1, 4000, 1100),
         ('demo', 'RES', 'Energy', 'B2', 8.500000, '2024-01-01 00:00:00', '2025-12-31 23:59:59',
          '2023-12-01 09:00:00', 100, 'Energy above 100 kWh', 'kWh', 1, 4000, 1100),
         ('demo', 'RES', 'Levy', 'L1', 0.250000, '2024-01-01 00:00:00', '2025-12-31 23:59:59',
          '2023-12-01 09:00:00', 0, 'Regulatory levy', 'kWh', 1, 2100, 1100),
         ('demo', 'RES', 'Fuel', 'A', 3.800000, '2024-01-01 00:00:00', '2025-12-31 23:59:59',
          '2023-12-01 09:00:00', 0, 'Fuel charge', 'kWh', 1, 4100, 1100),
         ('demo', 'RES', 'Energy', 'B1', 6.500000, '2026-01-01 00:00:00', '2099-12-31 23:59:59',
          '2025-12-01 09:00:00', 0, 'Energy, first 100 kWh', 'kWh', 1, 4000, 1100),
         ('demo', 'RES', 'Energy', 'B2', 9.000000, '2026-01-01 00:00:00', '2099-12-31 23:59:59',
          '2025-12-01 09:00:00', 100, 'Energy above 100 kWh', 'kWh', 1, 4000, 1100),
         ('demo', 'RES', 'Levy', 'L1', 0.250000, '2026-01-01 00:00:00', '2099-12-31 23:59:59',
          '2025-12-01 09:00:00', 0, 'Regulatory levy', 'kWh', 1, 2100, 1100),
         ('demo', 'RES', 'Fuel', 'A', 4.000000, '2026-01-01 00:00:00', '2099-12-31 23:59:59',
          '2025-12-01 09:00:00', 0, 'Fuel charge', 'kWh', 1, 4100, 1100);

INSERT INTO tarifffixed (portal, tariff, description, amount, comment, taxable, coa, arcoa)
  VALUES ('demo', 'RES', 'Customer charge', 250.00, 'monthly, with the first purchase of the month', 1, '4900', '1100');

INSERT INTO kvafixed (portal, tariff, voltage, phases, stspowermax, kvademandrating, currentperphase,
                      l1desc, l1amount, l1coa, l1arcoa, l2desc, l2amount, l2coa, l2arcoa, l3desc, l3amount, l3coa,
                      l3arcoa, lastmod)
  VALUES ('demo', 'RES', 110, 1, 11000, 10, 100, 'Supply charge', 150.00, '4910', '1100',
          'Street lighting levy', 40.00, '2110', '1100', 'Meter rental', 60.00, '4920', '1100',
          '2025-12-01 09:00:00');

-- Customers, their locations and meters: Ann's STS meter keeps a currency
-- wallet, Ben's smart meter a kWh wallet (its last read below); AMI-0002
-- waits in the store. Times left NULL are of events that have not happened
-- (no login yet, no card sold, nothing exported).
INSERT INTO customers (portal, account, contract, name, firstname, lastname, phone1, sms1, email1, address1, address2,
                       city, state, group6, emailnotify, smsnotify, defaultlang, created, lastmod)
  VALUES ('demo', 'ACC-1001', 'CN-1001', 'Ann Demo', 'Ann', 'Demo', '+18765550101', '+18765550101',
          'ann@example.test', '1 Harbour Street', 'Downtown', 'Kingston', 'Kingston', 'CONNECTED', 1, 1, 'en',
          '2026-02-01 10:00:00', '2026-02-01 10:00:00'),
         ('demo', 'ACC-1002', 'CN-1002', 'Ben Demo', 'Ben', 'Demo', '+18765550102', '+18765550102',
          'ben@example.test', '2 Harbour Street', 'Downtown', 'Kingston', 'Kingston', 'CONNECTED', 1, 1, 'en',
          '2026-02-03 11:00:00', '2026-02-03 11:00:00');

INSERT INTO locations (portal, locid, locname, account, serialnumber, tariff, subtariff, locaddress1, loccity,
                       locstate, meterinstalled, created, lastmod)
  VALUES ('demo', 'LOC-1', '1 Harbour Street', 'ACC-1001', 'STS-0001', 'RES', 'PrePaid', '1 Harbour Street',
          'Kingston', 'Kingston', '2026-02-01 12:00:00', '2026-02-01 10:00:00', '2026-02-01 12:00:00'),
         ('demo', 'LOC-2', '2 Harbour Street', 'ACC-1002', 'AMI-0001', 'RES', 'PrePaid', '2 Harbour Street',
          'Kingston', 'Kingston', '2026-02-03 12:00:00', '2026-02-03 11:00:00', '2026-02-03 12:00:00');

INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, tariff, subtariff, units, meterstate,
                    sgc, ststi, stskeyrev, vendable, phases, amiwallet, lastactived, lastread, sumforwardactive,
                    usagediff, created, lastmod)
  VALUES ('demo', 'STS-0001', 'STS-0001', 'ACC-1001', 'LOC-1', 'STS', '', 'RES', 'PrePaid', 'kWh', '',
          '600727', '01', 1, 1, 1, 'currency', NULL, NULL, 0, 0, '2026-01-20 08:00:00', '2026-02-01 12:00:00'),
         ('demo', 'AMI-0001', 'AMI-0001', 'ACC-1002', 'LOC-2', 'MultiSpeak', 'hes-1', 'RES', 'PrePaid', 'kWh',
          'CONNECTED', '', '', NULL, 1, 1, 'units', '2026-02-03 12:00:00', '2026-11-30 00:00:00', 1274000, 12000,
          '2026-01-20 08:00:00', '2026-11-30 00:05:00'),
         ('demo', 'AMI-0002', 'AMI-0002', 'unassigned', 'unassigned', 'MultiSpeak', 'hes-1', 'unassigned',
          'PrePaid', 'kWh', 'CONNECTED', '', '', NULL, 1, 1, 'units', '2026-01-20 08:00:00', NULL, 0, 0,
          '2026-01-20 08:00:00', '2026-01-20 08:00:00');

-- Arrears types and debts: Ann owes back billing (paying 20% of each
-- purchase; 200.00 paid with sale 1), Ben a reconnection fee.
INSERT INTO arrearstype (portal, coa, arrearstype, description, lastmod, selectable)
  VALUES ('demo', '1102', 'BACKBILL', 'Back billing', '2026-01-05 09:00:00', 1),
         ('demo', '1103', 'RECONNECT', 'Reconnection fee', '2026-01-05 09:00:00', 1);

-- Vendor groups: V001 the utility's cash desk (Credit: each cashier owes
-- what he sold since his last payment; its payments name an amount per
-- cashier), V002 an outside shop that pays in advance (PrePaid: one shared
-- balance row, login "*"; external, so a payment is one amount).
INSERT INTO vendors (portal, vendornumber, vendorname, contact, vendmode, deposit, vendorlimit, overage,
                     percentagefee, addtransfee, tax, transfeedesc, comments, selfclearbalance, receiptcomment,
                     vendoraddress1, vendorcity, email, phone, active, external, lastmod)
  VALUES ('demo', 'V001', 'Harbour Street cash desk', 'Sam Supervisor', 'Credit', 0.00, 40000.00, 0.00, 0, 0, 0, '',
          'the utility''s own office', 0, 'Paid at the Harbour Street office', '1 Harbour Street', 'Kingston',
          'desk@demo-utility.test', '+18765550100', 1, 0, '2026-01-05 09:00:00'),
         ('demo', 'V002', 'Corner Shop', 'Corner Shop', 'PrePaid', 10000.00, 0.00, 0.00, 0, 0, 0, '',
          'an agent paying in advance', 0, 'Paid at the Corner Shop', '5 Duke Street', 'Kingston',
          'shop@example.test', '+18765550200', 1, 1, '2026-01-05 09:00:00');

-- The open batches: cashier1's batch 7 holds sales 1 and 2, cashier2's batch
-- 4 sale 3; the shop's balance is its deposit less sale 4.
INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, batchclosed)
  VALUES ('demo', 'supervisor', 0.00, 1, 'V001', '2026-11-30 17:00:00'),
         ('demo', 'cashier1', 4828.50, 7, 'V001', '2026-11-30 17:00:00'),
         ('demo', 'cashier2', 1000.00, 4, 'V001', '2026-11-30 17:05:00'),
         ('demo', '*', 9505.50, 2, 'V002', '2026-11-28 18:00:00');

INSERT INTO vendorpayments (portal, login, vendornumber, vendorlogin, amount, comments, fromip, created, lastmod, batch,
                            type)
  VALUES ('demo', 'demo', 'V002', '*', 10000.00, 'deposit', '', '2026-11-28 18:00:00', '2026-11-28 18:00:00', 1,
          'payment');

-- The four sales of 2026-12-01, all on tariff RES (rates of 2026: B1 6.50,
-- B2 9.00, levy 0.25 and fuel 4.00 a kWh, VAT 15%):
--   1  cashier1  Ann  STS-0001  180 kWh  blocks 650.00 + 720.00, levy 45.00, fuel 720.00, customer charge
--                250.00, VAT 357.75: 2742.75; 200.00 to her back billing, 57.25 to her wallet; paid 3000.00
--   2  cashier1  Ben  AMI-0001  120 kWh  650.00 + 180.00, levy 30.00, fuel 480.00, customer charge 250.00,
--                VAT 238.50: 1828.50 into his kWh wallet
--   3  cashier2  Ann  STS-0001   80 kWh  520.00, levy 20.00, fuel 320.00, VAT 129.00: 989.00; 11.00 to her
--                wallet; paid 1000.00
--   4  agent1    Ben  AMI-0001   40 kWh  260.00, levy 10.00, fuel 160.00, VAT 64.50: 494.50 into his kWh wallet
INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, authcode, `transaction`,
                          payinfo, source, status, substatus, ststoken, tariff, subtariff, paid, currency, amount,
                          fixed, charges, services, fuel, vat, wh, other, wallet, levy, arrears,
                          bt1wh, bt1amt, bt2wh, bt2amt, description, batchnum, lastmod, vendortrans, vendornumber,
                          units)
  VALUES (1, 'demo', 'cashier1', 'ACC-1001', 'LOC-1', 'STS-0001', '2026-12-01 10:15:00', 'cash', '', 'POS-0001',
          '', 'POS', 'APPROVED', '', '53917206845213079634', 'RES', 'PrePaid', 3000.00, 'JMD', 3000.00,
          250.00, 1370.00, 2742.75, 720.00, 357.75, 180000, 0, 57.25, 45.00, 200.00,
          100000, 650.00, 80000, 720.00, 'token sale', 7, '2026-12-01 10:15:00', 1, 'V001', 'kWh'),
         (2, 'demo', 'cashier1', 'ACC-1002', 'LOC-2', 'AMI-0001', '2026-12-01 11:40:00', 'cash', '', 'POS-0002',
          '', 'POS', 'APPROVED', '', NULL, 'RES', 'PrePaid', 1828.50, 'JMD', 1828.50,
          250.00, 830.00, 1828.50, 480.00, 238.50, 120000, 0, 0, 30.00, 0,
          100000, 650.00, 20000, 180.00, 'kWh wallet sale', 7, '2026-12-01 11:40:00', 1, 'V001', 'kWh'),
         (3, 'demo', 'cashier2', 'ACC-1001', 'LOC-1', 'STS-0001', '2026-12-01 14:05:00', 'cash', '', 'POS-0003',
          '', 'POS', 'APPROVED', '', '20486513377950246118', 'RES', 'PrePaid', 1000.00, 'JMD', 1000.00,
          0, 520.00, 989.00, 320.00, 129.00, 80000, 0, 11.00, 20.00, 0,
          80000, 520.00, 0, 0, 'token sale', 4, '2026-12-01 14:05:00', 1, 'V001', 'kWh'),
         (4, 'demo', 'agent1', 'ACC-1002', 'LOC-2', 'AMI-0001', '2026-12-01 16:30:00', 'cash', '', 'SHOP-0001',
          '', 'POS', 'APPROVED', '', NULL, 'RES', 'PrePaid', 494.50, 'JMD', 494.50,
          0, 260.00, 494.50, 160.00, 64.50, 40000, 0, 0, 10.00, 0,
          40000, 260.00, 0, 0, 'kWh wallet sale', 2, '2026-12-01 16:30:00', 1, 'V002', 'kWh');

-- The ledger of each sale: the cash the seller owes against energy (4000),
-- levy (2100), fuel (4100), customer charge (4900), VAT (2200), arrears
-- (1102) and the customer's wallet (2300).
INSERT INTO gl (portal, login, account, created, source, `transaction`, coa, debit, credit, description, lastmod,
                arrearid, batch, vendortrans, vendornumber)
  VALUES ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '1010', 3000.00, 0, 'cash received',
          '2026-12-01 10:15:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '4000', 0, 1370.00, 'energy',
          '2026-12-01 10:15:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '2100', 0, 45.00, 'regulatory levy',
          '2026-12-01 10:15:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '4100', 0, 720.00, 'fuel charge',
          '2026-12-01 10:15:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '4900', 0, 250.00, 'customer charge',
          '2026-12-01 10:15:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '2200', 0, 357.75, 'VAT',
          '2026-12-01 10:15:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '1102', 0, 200.00, 'back billing',
          '2026-12-01 10:15:00', '1', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1001', '2026-12-01 10:15:00', 'POS', '1', '2300', 0, 57.25, 'to wallet',
          '2026-12-01 10:15:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1002', '2026-12-01 11:40:00', 'POS', '2', '1010', 1828.50, 0, 'cash received',
          '2026-12-01 11:40:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1002', '2026-12-01 11:40:00', 'POS', '2', '4000', 0, 830.00, 'energy',
          '2026-12-01 11:40:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1002', '2026-12-01 11:40:00', 'POS', '2', '2100', 0, 30.00, 'regulatory levy',
          '2026-12-01 11:40:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1002', '2026-12-01 11:40:00', 'POS', '2', '4100', 0, 480.00, 'fuel charge',
          '2026-12-01 11:40:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1002', '2026-12-01 11:40:00', 'POS', '2', '4900', 0, 250.00, 'customer charge',
          '2026-12-01 11:40:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier1', 'ACC-1002', '2026-12-01 11:40:00', 'POS', '2', '2200', 0, 238.50, 'VAT',
          '2026-12-01 11:40:00', '0', 7, 1, 'V001'),
         ('demo', 'cashier2', 'ACC-1001', '2026-12-01 14:05:00', 'POS', '3', '1010', 1000.00, 0, 'cash received',
          '2026-12-01 14:05:00', '0', 4, 1, 'V001'),
         ('demo', 'cashier2', 'ACC-1001', '2026-12-01 14:05:00', 'POS', '3', '4000', 0, 520.00, 'energy',
          '2026-12-01 14:05:00', '0', 4, 1, 'V001'),
         ('demo', 'cashier2', 'ACC-1001', '2026-12-01 14:05:00', 'POS', '3', '2100', 0, 20.00, 'regulatory levy',
          '2026-12-01 14:05:00', '0', 4, 1, 'V001'),
         ('demo', 'cashier2', 'ACC-1001', '2026-12-01 14:05:00', 'POS', '3', '4100', 0, 320.00, 'fuel charge',
          '2026-12-01 14:05:00', '0', 4, 1, 'V001'),
         ('demo', 'cashier2', 'ACC-1001', '2026-12-01 14:05:00', 'POS', '3', '2200', 0, 129.00, 'VAT',
          '2026-12-01 14:05:00', '0', 4, 1, 'V001'),
         ('demo', 'cashier2', 'ACC-1001', '2026-12-01 14:05:00', 'POS', '3', '2300', 0, 11.00, 'to wallet',
          '2026-12-01 14:05:00', '0', 4, 1, 'V001'),
         ('demo', 'agent1', 'ACC-1002', '2026-12-01 16:30:00', 'POS', '4', '1020', 494.50, 0, 'prepaid agent sale',
          '2026-12-01 16:30:00', '0', 2, 1, 'V002'),
         ('demo', 'agent1', 'ACC-1002', '2026-12-01 16:30:00', 'POS', '4', '4000', 0, 260.00, 'energy',
          '2026-12-01 16:30:00', '0', 2, 1, 'V002'),
         ('demo', 'agent1', 'ACC-1002', '2026-12-01 16:30:00', 'POS', '4', '2100', 0, 10.00, 'regulatory levy',
          '2026-12-01 16:30:00', '0', 2, 1, 'V002'),
         ('demo', 'agent1', 'ACC-1002', '2026-12-01 16:30:00', 'POS', '4', '4100', 0, 160.00, 'fuel charge',
          '2026-12-01 16:30:00', '0', 2, 1, 'V002'),
         ('demo', 'agent1', 'ACC-1002', '2026-12-01 16:30:00', 'POS', '4', '2200', 0, 64.50, 'VAT',
          '2026-12-01 16:30:00', '0', 2, 1, 'V002');

INSERT INTO specialarrears (portal, account, serialnumber, arrearsid, created, `transaction`, arrearstype, payplan,
                            amount, comment, lastmod, login, startdate, mgmtfeeable)
  VALUES ('demo', 'ACC-1001', 'STS-0001', 1, '2026-10-01 09:00:00', 0, 'BACKBILL', '20%', -1200.00,
          'back billing of a faulty meter, June to August', '2026-10-01 09:00:00', 'demo', '2026-10-01 00:00:00', 0),
         ('demo', 'ACC-1001', 'STS-0001', 1, '2026-12-01 10:15:00', 1, 'BACKBILL', 'payment', 200.00,
          'paid with sale 1', '2026-12-01 10:15:00', 'cashier1', '2026-10-01 00:00:00', 0),
         ('demo', 'ACC-1002', 'AMI-0001', 1, '2026-11-10 09:00:00', 0, 'RECONNECT', '100%', -1500.00,
          'reconnection after disconnection for tampering', '2026-11-10 09:00:00', 'demo', '2026-11-10 00:00:00', 0);

-- Wallets and their journals. Ann's currency wallet: a deposit and what
-- sales 1 and 3 put aside (1068.25); Ben's: a deposit (250.00). Ben's kWh
-- wallet: the opening balance, sales 2 and 4, less what his meter used
-- (164.5 kWh); Ann's STS meter takes its energy as tokens (0 kWh).
INSERT INTO walltrans (portal, wallet, target, login, created, type, source, status, `transaction`, authcode, amount,
                       description, lastmod)
  VALUES ('demo', 'ACC-1001', 'ACC-1001', 'demo', '2026-11-20 09:30:00', 'DEPOSIT', 'office', 'APPROVED', 0, '',
          1000.00, 'deposit at the office', '2026-11-20 09:30:00'),
         ('demo', 'ACC-1001', 'ACC-1001', 'cashier1', '2026-12-01 10:15:00', 'CREDIT', 'POS', 'APPROVED', 1, '',
          57.25, 'change of sale 1', '2026-12-01 10:15:00'),
         ('demo', 'ACC-1001', 'ACC-1001', 'cashier2', '2026-12-01 14:05:00', 'CREDIT', 'POS', 'APPROVED', 3, '',
          11.00, 'change of sale 3', '2026-12-01 14:05:00'),
         ('demo', 'ACC-1002', 'ACC-1002', 'demo', '2026-11-20 10:00:00', 'DEPOSIT', 'office', 'APPROVED', 0, '',
          250.00, 'deposit at the office', '2026-11-20 10:00:00');

INSERT INTO wallet (portal, wallet, balance, lastmod)
  VALUES ('demo', 'ACC-1001', 1068.25, '2026-12-01 14:05:00'),
         ('demo', 'ACC-1002', 250.00, '2026-11-20 10:00:00');

INSERT INTO unitwalltrans (portal, account, target, login, type, `transaction`, amount, units, description, created,
                           lastmod)
  VALUES ('demo', 'ACC-1002', 'AMI-0001', 'demo', 'IMPORT', '', 40, 'kWh', 'opening balance',
          '2026-11-15 08:00:00', '2026-11-15 08:00:00'),
         ('demo', 'ACC-1002', 'AMI-0001', 'demo', 'USE', '', -35.5, 'kWh', 'usage to 2026-11-30',
          '2026-11-30 23:00:00', '2026-11-30 23:00:00'),
         ('demo', 'ACC-1002', 'AMI-0001', 'cashier1', 'CREDIT', '2', 120, 'kWh', 'sale 2',
          '2026-12-01 11:40:00', '2026-12-01 11:40:00'),
         ('demo', 'ACC-1002', 'AMI-0001', 'agent1', 'CREDIT', '4', 40, 'kWh', 'sale 4',
          '2026-12-01 16:30:00', '2026-12-01 16:30:00');

INSERT INTO unitwallet (portal, account, units, balance, lastmod)
  VALUES ('demo', 'ACC-1001', 'kWh', 0, '2026-02-01 10:00:00'),
         ('demo', 'ACC-1002', 'kWh', 164.5, '2026-12-01 16:30:00');

-- Meter reads of Ben's smart meter (Wh registers, the usage in Wh).
INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, status, billingtimestamp, lastmod,
                        multiplier, sumforwardactive, usagediff)
  VALUES ('demo', 'ACC-1002', 'LOC-2', 'AMI-0001', 'AMI-0001', 'multispeak', '', '2026-11-28 00:00:00',
          '2026-11-28 00:05:00', 1, 1250000, 11500),
         ('demo', 'ACC-1002', 'LOC-2', 'AMI-0001', 'AMI-0001', 'multispeak', '', '2026-11-29 00:00:00',
          '2026-11-29 00:05:00', 1, 1262000, 12000),
         ('demo', 'ACC-1002', 'LOC-2', 'AMI-0001', 'AMI-0001', 'multispeak', '', '2026-11-30 00:00:00',
          '2026-11-30 00:05:00', 1, 1274000, 12000);

-- Three prepaid cards of 500.00 (batch 1), not yet sold.
INSERT INTO vorlacards (uniq, portal, batch, coupon, value, remainingvalue, usedbyaccount, createdbylogin, created,
                        expires, soldto, activatedby, activated, activatedate, lastmod)
  VALUES (1001, 'demo', 1, '4820193746502281', 500.00, 500.00, '', 'demo', '2026-11-01 09:00:00',
          '2099-12-31 23:59:59', '', '', 0, NULL, '2026-11-01 09:00:00'),
         (1002, 'demo', 1, '7305518842960137', 500.00, 500.00, '', 'demo', '2026-11-01 09:00:00',
          '2099-12-31 23:59:59', '', '', 0, NULL, '2026-11-01 09:00:00'),
         (1003, 'demo', 1, '1964470325188854', 500.00, 500.00, '', 'demo', '2026-11-01 09:00:00',
          '2099-12-31 23:59:59', '', '', 0, NULL, '2026-11-01 09:00:00');

-- Message templates of the portal: the SMS texts and the longer e-mail ones.
INSERT INTO content (portal, contentid, lang, content, comments)
  VALUES ('demo', 'LOWBAL', 'en',
          'Demo Utility: account [account] has [wallet] [units] left, about [eta_days] days at [avg_usage] [units] a day.',
          'SMS: low balance'),
         ('demo', 'LOWBAL_EMAIL', 'en',
          'Dear customer,\n\nthe wallet of account [account] (meter [serial_number]) holds [wallet] [units], about [eta_days] days of your usage of [avg_usage] [units] a day. Buy at any Demo Utility office or agent.\n\nDemo Utility',
          'e-mail: low balance'),
         ('demo', 'RECEIPT', 'en',
          'Demo Utility: [amount] paid for meter [serial_number], [unit_amt] [units]. Token: [sts_token]. Arrears paid [arrears], owed [arrears_balance].',
          'SMS: receipt'),
         ('demo', 'RECEIPT_EMAIL', 'en',
          'Dear customer,\n\nthank you for your payment of [amount] for meter [serial_number] of account [account]: [unit_amt] [units].\nYour token: [sts_token]\nArrears paid: [arrears]; still owed: [arrears_balance].\n\nDemo Utility',
          'e-mail: receipt'),
         ('demo', 'ARREARS', 'en',
          'Demo Utility: account [account] owes [amount] since [start_date].',
          'SMS: arrears notice');

INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, description, lastmod)
  VALUES ('demo', 'demo', 'ACC-1001', 'LOC-1', 'STS-0001', '2026-02-01 12:00:00', 'create',
          'customer moved in with meter STS-0001', '2026-02-01 12:00:00'),
         ('demo', 'demo', 'ACC-1002', 'LOC-2', 'AMI-0001', '2026-02-03 12:00:00', 'create',
          'customer moved in with meter AMI-0001', '2026-02-03 12:00:00');
