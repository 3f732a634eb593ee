// The records of a file held as one text: every cell of every record one
// after the other, with where each cell ends and where each record begins.
// A file of many small cells costs its text and four bytes a cell, where a
// vector of string vectors costs some forty bytes a cell; a record is copied
// out when it is read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorla {

class TextTable {
 public:
  using Record = std::vector<std::string>;

  TextTable() = default;
  // A table of the records given (tests and small callers).
  TextTable(const std::vector<Record>& records) { append(records.begin(), records.end()); }  // NOLINT: implicit
  TextTable(std::initializer_list<Record> records) { append(records.begin(), records.end()); }

  size_t size() const { return first_.size(); }
  bool empty() const { return first_.empty(); }
  size_t Width(size_t i) const { return cellIndex(i + 1) - cellIndex(i); }
  std::string_view Cell(size_t i, size_t c) const {
    const size_t k = cellIndex(i) + c;
    const size_t begin = k == 0 ? 0 : ends_[k - 1];
    return std::string_view(text_).substr(begin, ends_[k] - begin);
  }
  // The cells of record i, copied.
  Record Row(size_t i) const {
    Record r;
    const size_t w = Width(i);
    r.reserve(w);
    for (size_t c = 0; c < w; ++c) r.emplace_back(Cell(i, c));
    return r;
  }
  Record operator[](size_t i) const { return Row(i); }
  Record front() const { return Row(0); }

  // Building: cells appended in order, each record closed by EndRecord.
  void AppendCell(std::string_view cell) {
    text_.append(cell);
    pushEnd(text_.size());
  }
  void EndRecord() {
    if (ends_.size() > UINT32_MAX) throw std::length_error("table too large");
    first_.push_back(static_cast<uint32_t>(ends_.size()));
  }
  // For a reader that writes the cells into the text itself (text already
  // holds them, up to end): the cell ends at end.
  std::string& Text() { return text_; }
  void MarkCell(size_t end) { pushEnd(end); }

 private:
  template <typename It>
  void append(It begin, It end) {
    for (It r = begin; r != end; ++r) {
      for (const auto& c : *r) AppendCell(c);
      EndRecord();
    }
  }
  // The index in ends_ of the first cell of record i (i == size(): one past
  // the last cell).
  size_t cellIndex(size_t i) const { return i == 0 ? 0 : first_[i - 1]; }
  void pushEnd(size_t end) {
    if (end > UINT32_MAX) throw std::length_error("table too large");
    ends_.push_back(static_cast<uint32_t>(end));
  }

  std::string text_;
  std::vector<uint32_t> ends_;   // end of each cell in text_
  std::vector<uint32_t> first_;  // one past the last cell of each record
};

}  // namespace vorla
