#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/optional/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httpcore {

namespace http = boost::beast::http;

/// The header fields of an answer, for Beast's message in place of http::fields, with the same
/// operations and results: fields are named by Beast's enumeration or by text (matched without
/// regard to case) and kept in order; set() replaces every field of the name with one at the
/// end, insert() puts a field after the others of its name; values lose surrounding blanks;
/// Connection, Content-Length and Transfer-Encoding follow message::keep_alive, content_length
/// and chunked as Beast's do.
///
/// Unlike http::fields, which allocates each field on its own and keeps a tree to find it, an
/// answer's few fields are one array and their lines one block of text: setting the eight
/// fields of a small answer and dropping them again was a large share of the work of serving
/// it. HTTP/1.x sends each field's line as it is.
class ResponseFields {
 public:
  using View = boost::beast::string_view;

  // Names as Beast's message, and code written for http::fields, expect them.
  // NOLINTBEGIN(readability-identifier-naming)

  /// One field: its name as Beast's enumeration (field::unknown for others), its name as set,
  /// and its value.
  class value_type {
   public:
    [[nodiscard]] http::field name() const { return field_; }
    [[nodiscard]] View name_string() const { return {name_.data(), name_.size()}; }
    [[nodiscard]] View value() const { return {value_.data(), value_.size()}; }
    /// The field as it goes out in HTTP/1.x: "Name: value" and CRLF.
    [[nodiscard]] std::string_view line() const { return {name_.data(), name_.size() + value_.size() + 4}; }

   private:
    friend class ResponseFields;
    http::field field_ = http::field::unknown;
    // Both in the field's line in the text block.
    std::string_view name_;
    std::string_view value_;
  };
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;
  // NOLINTEND(readability-identifier-naming)

  ResponseFields() = default;
  ~ResponseFields();
  ResponseFields(const ResponseFields& other);
  ResponseFields& operator=(const ResponseFields& other);
  // A move takes both blocks, and the views into the text with them.
  ResponseFields(ResponseFields&& other) noexcept;
  ResponseFields& operator=(ResponseFields&& other) noexcept;

  [[nodiscard]] const_iterator begin() const { return fields_.begin(); }
  [[nodiscard]] const_iterator end() const { return fields_.end(); }
  [[nodiscard]] const_iterator cbegin() const { return fields_.cbegin(); }
  [[nodiscard]] const_iterator cend() const { return fields_.cend(); }

  /// Replaces every field of the name with one field at the end.
  void set(http::field name, View value);
  void set(View name, View value);
  /// Sets each of the fields, in their order, as set() would one by one. Fields that every
  /// answer of a kind carries are kept ready in one such object: when none of their names is
  /// set yet, they go over in one copy.
  void setEach(const ResponseFields& fields);
  /// Adds a field after the others of its name, or at the end.
  void insert(http::field name, View value);
  void insert(View name, View value);

  /// Removes one field; the iterator to the one after it.
  const_iterator erase(const_iterator pos);
  /// Removes every field of the name; how many there were.
  std::size_t erase(http::field name);
  std::size_t erase(View name);
  void clear();

  /// The first field of the name, or end().
  [[nodiscard]] const_iterator find(http::field name) const;
  [[nodiscard]] const_iterator find(View name) const;
  [[nodiscard]] std::size_t count(http::field name) const;
  [[nodiscard]] std::size_t count(View name) const;
  /// The first value of the name, or empty text.
  [[nodiscard]] View operator[](http::field name) const;
  [[nodiscard]] View operator[](View name) const;
  /// The first value of the name; throws std::out_of_range when there is none.
  [[nodiscard]] View at(http::field name) const;
  [[nodiscard]] View at(View name) const;

 protected:
  // What Beast's message and header ask of their fields.
  // NOLINTBEGIN(readability-identifier-naming)
  [[nodiscard]] View get_method_impl() const { return {}; }
  [[nodiscard]] View get_target_impl() const { return {}; }
  [[nodiscard]] View get_reason_impl() const { return reason_; }
  [[nodiscard]] bool get_chunked_impl() const;
  [[nodiscard]] bool get_keep_alive_impl(unsigned version) const;
  [[nodiscard]] bool has_content_length_impl() const { return count(http::field::content_length) > 0; }
  void set_method_impl(View /*method*/) {}
  void set_target_impl(View /*target*/) {}
  void set_reason_impl(View reason) { reason_.assign(reason.data(), reason.size()); }
  void set_chunked_impl(bool value);
  void set_content_length_impl(const boost::optional<std::uint64_t>& value);
  void set_keep_alive_impl(unsigned version, bool keepAlive);
  // NOLINTEND(readability-identifier-naming)

 private:
  // A block of text: its room, of which ResponseFields::used_ bytes hold text.
  struct Text {
    std::unique_ptr<char[]> bytes;
    std::size_t room = 0;
  };

  // Before the first field: takes the blocks the thread kept from an answer before, or makes
  // room for a small answer's fields.
  void startFromSpare();
  // Adds a field at the end, or after the last of its name when besideSame.
  void append(http::field field, View name, View value, bool besideSame);
  // Makes room for `bytes` more of text; a new block holds only the lines of fields still set.
  // The block replaced, if any.
  Text reserveText(std::size_t bytes);
  // A field is named by its enumeration, or for field::unknown by its text.
  [[nodiscard]] static bool matches(const value_type& f, http::field field, View name) {
    return field != http::field::unknown ? f.field_ == field : boost::beast::iequals(f.name_string(), name);
  }
  // Runs algorithm with the predicate that picks the fields of a name.
  template <class Algorithm>
  auto byKey(http::field field, View name, Algorithm algorithm) const;
  [[nodiscard]] const_iterator findKey(http::field field, View name) const;
  [[nodiscard]] std::size_t countKey(http::field field, View name) const;
  std::size_t eraseKey(http::field field, View name);
  [[nodiscard]] View valueOf(const_iterator it) const;
  [[nodiscard]] View existingValueOf(const_iterator it) const;

  std::vector<value_type> fields_;
  Text text_;
  std::size_t used_ = 0;
  std::string reason_;
};

}  // namespace httpcore
