// The records of a file held as one text: every cell of every record one
// after the other, with each cell's length (one byte for a cell shorter than
// 255 bytes) and where each record begins. A file of many small cells costs
// about its own size and eight bytes a record, where a vector of string
// vectors costs some forty bytes a cell; a record is copied out when read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorla {

class TextTable {
 public:
  using Record = std::vector<std::string>;

  TextTable() = default;
  // A table of the records given (tests and small callers).
  TextTable(const std::vector<Record>& records) { append(records.begin(), records.end()); }  // NOLINT: implicit
  TextTable(std::initializer_list<Record> records) { append(records.begin(), records.end()); }

  size_t size() const { return rowText_.size(); }
  bool empty() const { return rowText_.empty(); }
  size_t Width(size_t i) const { return firstCell(i + 1) - firstCell(i); }
  std::string_view Cell(size_t i, size_t c) const {
    size_t at = rowText_[i];
    const size_t k = firstCell(i);
    for (size_t j = 0; j < c; ++j) at += cellLength(k + j);
    return std::string_view(text_).substr(at, cellLength(k + c));
  }
  // The cells of record i, copied.
  Record Row(size_t i) const {
    Record r;
    const size_t w = Width(i);
    r.reserve(w);
    size_t at = rowText_[i];
    const size_t k = firstCell(i);
    for (size_t c = 0; c < w; ++c) {
      const size_t n = cellLength(k + c);
      r.emplace_back(text_, at, n);
      at += n;
    }
    return r;
  }
  Record operator[](size_t i) const { return Row(i); }
  Record front() const { return Row(0); }

  // Building: cells appended in order, each record closed by EndRecord.
  void AppendCell(std::string_view cell) {
    text_.append(cell);
    pushCell(cell.size());
  }
  void EndRecord() {
    rowText_.push_back(static_cast<uint32_t>(recordStart_));
    rowCells_.push_back(static_cast<uint32_t>(lens_.size()));
    recordStart_ = textEnd_;
  }
  // For a reader that writes the cells into the text itself: Text() is the
  // text (the reader's own buffer, taken over), MarkCell notes that the next
  // n bytes after the cells so far are a cell, and Reserve sizes the lists
  // for at most that many cells and records.
  std::string& Text() { return text_; }
  void MarkCell(size_t n) { pushCell(n); }
  void Reserve(size_t cells, size_t records) {
    lens_.reserve(cells);
    rowText_.reserve(records);
    rowCells_.reserve(records);
  }

 private:
  template <typename It>
  void append(It begin, It end) {
    for (It r = begin; r != end; ++r) {
      for (const auto& c : *r) AppendCell(c);
      EndRecord();
    }
  }
  // The index of the first cell of record i (size(): one past the last).
  size_t firstCell(size_t i) const { return i == 0 ? 0 : rowCells_[i - 1]; }
  size_t cellLength(size_t k) const { return lens_[k] < kLong ? lens_[k] : long_.at(k); }
  void pushCell(size_t n) {
    if (textEnd_ + n > UINT32_MAX || lens_.size() >= UINT32_MAX)
      throw std::length_error("table too large");
    if (n >= kLong) long_.emplace(lens_.size(), static_cast<uint32_t>(n));
    lens_.push_back(static_cast<uint8_t>(n < kLong ? n : kLong));
    textEnd_ += n;
  }

  static constexpr uint8_t kLong = 255;  // the length is in long_
  std::string text_;
  std::vector<uint8_t> lens_;                    // each cell's length, kLong for a long one
  std::unordered_map<size_t, uint32_t> long_;    // the lengths of the long cells, by cell index
  std::vector<uint32_t> rowText_;                // where each record's first cell begins in text_
  std::vector<uint32_t> rowCells_;               // one past the last cell of each record
  size_t recordStart_ = 0;                       // where the record being built begins
  size_t textEnd_ = 0;                           // bytes of the cells so far
};

}  // namespace vorla
