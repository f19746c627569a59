#include "httpcore/response_fields.hpp"

#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace httpcore {

namespace {

using View = ResponseFields::View;

// Room for the fields of a small answer, made with the first.
constexpr std::size_t kFirstFields = 12;

// Surrounding spaces and tabs are not part of a field's value.
View trimmed(View value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) {
    value.remove_prefix(1);
  }
  while (!value.empty() && blank(value.back())) {
    value.remove_suffix(1);
  }
  return value;
}

// The tokens of a comma-separated list without those `drop` names, joined again by ", ".
template <class Drop>
std::string withoutTokens(View list, Drop drop) {
  std::string out;
  for (const auto token : http::token_list{list}) {
    if (!drop(token)) {
      if (!out.empty()) {
        out += ", ";
      }
      out.append(token.data(), token.size());
    }
  }
  return out;
}

// The blocks of the last answer a thread dropped, kept for its next answer: answers come and go
// by the thousand, and taking their two blocks from the heap each time was a sizeable share of
// serving a small one. Plain pointers, so that they can still be read while the thread's own
// objects are destroyed (an answer a thread kept may go after them, or a static one at exit).
struct SpareBlocks {
  std::vector<ResponseFields::value_type>* fields = nullptr;
  char* text = nullptr;
  std::size_t room = 0;
  bool closed = false;  // the thread is ending: nothing more is kept
};
thread_local SpareBlocks spare;

// Gives the kept blocks back as the thread ends.
struct SpareRelease {
  SpareRelease() = default;
  ~SpareRelease() {
    delete spare.fields;
    delete[] spare.text;
    spare = SpareBlocks{.closed = true};
  }
  SpareRelease(const SpareRelease&) = delete;
  SpareRelease& operator=(const SpareRelease&) = delete;
  SpareRelease(SpareRelease&&) = delete;
  SpareRelease& operator=(SpareRelease&&) = delete;
};

// Blocks larger than a small answer's go back to the heap.
constexpr std::size_t kKeptText = 1024;

}  // namespace

ResponseFields::~ResponseFields() {
  if (spare.closed) {
    return;
  }
  if (spare.fields == nullptr) {
    // Made once per thread; given back with the blocks as the thread ends. Without the memory
    // for it, nothing is kept.
    static thread_local SpareRelease release;
    spare.fields = new (std::nothrow) std::vector<value_type>();
  }
  if (spare.fields != nullptr && spare.fields->capacity() == 0 && fields_.capacity() != 0 && fields_.capacity() <= kFirstFields) {
    fields_.clear();
    spare.fields->swap(fields_);
  }
  if (spare.text == nullptr && text_.room != 0 && text_.room <= kKeptText) {
    spare.text = text_.bytes.release();
    spare.room = text_.room;
  }
}

void ResponseFields::startFromSpare() {
  if (text_.room == 0 && spare.text != nullptr) {
    text_.bytes.reset(std::exchange(spare.text, nullptr));
    text_.room = std::exchange(spare.room, 0);
    used_ = 0;
  }
  if (fields_.capacity() == 0) {
    if (spare.fields != nullptr && spare.fields->capacity() != 0) {
      fields_.swap(*spare.fields);
    } else {
      fields_.reserve(kFirstFields);
    }
  }
}

ResponseFields::ResponseFields(const ResponseFields& other) : reason_(other.reason_) {
  fields_.reserve(other.fields_.size());
  for (const value_type& f : other.fields_) {
    append(f.field_, f.name_string(), f.value(), false);
  }
}

ResponseFields& ResponseFields::operator=(const ResponseFields& other) {
  if (this != &other) {
    ResponseFields copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ResponseFields::ResponseFields(ResponseFields&& other) noexcept
    : fields_(std::move(other.fields_)),
      text_(std::exchange(other.text_, {})),
      used_(std::exchange(other.used_, 0)),
      reason_(std::move(other.reason_)) {
  other.fields_.clear();
}

ResponseFields& ResponseFields::operator=(ResponseFields&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    text_ = std::exchange(other.text_, {});
    used_ = std::exchange(other.used_, 0);
    reason_ = std::move(other.reason_);
    other.fields_.clear();
  }
  return *this;
}

ResponseFields::Text ResponseFields::reserveText(std::size_t bytes) {
  if (text_.room - used_ >= bytes) {
    return {};
  }
  std::size_t live = bytes;
  for (const value_type& f : fields_) {
    live += f.line().size();
  }
  // A small answer's text fits the first block.
  constexpr std::size_t kFirstBlock = 512;
  const std::size_t room = std::max({kFirstBlock, live, 2 * text_.room});
  // Left uninitialised: only the bytes written are ever read.
  Text text{std::unique_ptr<char[]>(new char[room]), room};
  std::size_t used = 0;
  for (value_type& f : fields_) {
    const std::string_view line = f.line();
    char* at = text.bytes.get() + used;
    std::copy(line.begin(), line.end(), at);
    used += line.size();
    f.name_ = std::string_view(at, f.name_.size());
    f.value_ = std::string_view(at + f.name_.size() + 2, f.value_.size());
  }
  std::swap(text_, text);
  used_ = used;
  return text;
}

void ResponseFields::append(http::field field, View name, View value, bool besideSame) {
  value = trimmed(value);
  if (fields_.capacity() == 0) {
    startFromSpare();
  }
  // The value may be text of this answer's own fields: the block it is in goes only after.
  const Text previous = reserveText(name.size() + value.size() + 4);
  // The field's line as it goes out, "Name: value\r\n".
  char* at = text_.bytes.get() + used_;
  char* p = std::copy(name.begin(), name.end(), at);
  *p++ = ':';
  *p++ = ' ';
  p = std::copy(value.begin(), value.end(), p);
  *p++ = '\r';
  *p++ = '\n';
  used_ += static_cast<std::size_t>(p - at);
  value_type f;
  f.field_ = field;
  f.name_ = std::string_view(at, name.size());
  f.value_ = std::string_view(at + name.size() + 2, value.size());
  // Fields of one name stay together: another goes after the last of them.
  if (besideSame) {
    const auto last = std::find_if(fields_.rbegin(), fields_.rend(),
                                   [&](const value_type& other) { return matches(other, field, name); });
    if (last != fields_.rend()) {
      fields_.insert(last.base(), f);
      return;
    }
  }
  fields_.push_back(f);
}

void ResponseFields::set(http::field name, View value) {
  eraseKey(name, {});
  append(name, http::to_string(name), value, false);
}

void ResponseFields::set(View name, View value) {
  const http::field field = http::string_to_field(name);
  eraseKey(field, name);
  append(field, name, value, false);
}

void ResponseFields::setEach(const ResponseFields& fields) {
  if (&fields == this) {
    // Set from a copy: setting them changes the fields being read.
    const ResponseFields copy(fields);  // NOLINT(performance-unnecessary-copy-initialization)
    setEach(copy);
    return;
  }
  const bool named = std::any_of(fields.fields_.begin(), fields.fields_.end(), [this](const value_type& f) {
    return findKey(f.field_, f.name_string()) != end();
  });
  if (named) {
    for (const value_type& f : fields.fields_) {
      eraseKey(f.field_, f.name_string());
      append(f.field_, f.name_string(), f.value(), false);
    }
    return;
  }
  if (fields.fields_.empty()) {
    return;
  }
  if (fields_.capacity() == 0) {
    startFromSpare();
  }
  std::size_t bytes = 0;
  for (const value_type& f : fields.fields_) {
    bytes += f.line().size();
  }
  reserveText(bytes);
  fields_.reserve(fields_.size() + fields.fields_.size());
  for (value_type f : fields.fields_) {
    const std::string_view line = f.line();
    char* at = text_.bytes.get() + used_;
    std::copy(line.begin(), line.end(), at);
    used_ += line.size();
    f.name_ = std::string_view(at, f.name_.size());
    f.value_ = std::string_view(at + f.name_.size() + 2, f.value_.size());
    fields_.push_back(f);
  }
}

void ResponseFields::insert(http::field name, View value) {
  append(name, http::to_string(name), value, true);
}

void ResponseFields::insert(View name, View value) {
  append(http::string_to_field(name), name, value, true);
}

ResponseFields::const_iterator ResponseFields::erase(const_iterator pos) { return fields_.erase(pos); }

std::size_t ResponseFields::erase(http::field name) { return eraseKey(name, {}); }

std::size_t ResponseFields::erase(View name) { return eraseKey(http::string_to_field(name), name); }

void ResponseFields::clear() {
  fields_.clear();
  used_ = 0;
}

ResponseFields::const_iterator ResponseFields::find(http::field name) const { return findKey(name, {}); }

ResponseFields::const_iterator ResponseFields::find(View name) const {
  return findKey(http::string_to_field(name), name);
}

std::size_t ResponseFields::count(http::field name) const { return countKey(name, {}); }

std::size_t ResponseFields::count(View name) const { return countKey(http::string_to_field(name), name); }

ResponseFields::View ResponseFields::operator[](http::field name) const { return valueOf(find(name)); }

ResponseFields::View ResponseFields::operator[](View name) const { return valueOf(find(name)); }

ResponseFields::View ResponseFields::at(http::field name) const { return existingValueOf(find(name)); }

ResponseFields::View ResponseFields::at(View name) const { return existingValueOf(find(name)); }

template <class Algorithm>
auto ResponseFields::byKey(http::field field, View name, Algorithm algorithm) const {
  // Decided once, not per field: most names are Beast's, and comparing those is one compare.
  if (field != http::field::unknown) {
    return algorithm([field](const value_type& f) { return f.field_ == field; });
  }
  return algorithm([name](const value_type& f) { return boost::beast::iequals(f.name_string(), name); });
}

ResponseFields::const_iterator ResponseFields::findKey(http::field field, View name) const {
  return byKey(field, name, [this](auto named) { return std::find_if(fields_.begin(), fields_.end(), named); });
}

std::size_t ResponseFields::countKey(http::field field, View name) const {
  return byKey(field, name, [this](auto named) {
    return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), named));
  });
}

std::size_t ResponseFields::eraseKey(http::field field, View name) {
  return byKey(field, name, [this](auto named) { return std::erase_if(fields_, named); });
}

ResponseFields::View ResponseFields::valueOf(const_iterator it) const { return it == end() ? View() : it->value(); }

ResponseFields::View ResponseFields::existingValueOf(const_iterator it) const {
  if (it == end()) {
    throw std::out_of_range("field not found");
  }
  return it->value();
}

bool ResponseFields::get_chunked_impl() const {
  // Chunked only when it is the last coding.
  View last;
  for (const auto token : http::token_list{(*this)[http::field::transfer_encoding]}) {
    last = token;
  }
  return boost::beast::iequals(last, "chunked");
}

bool ResponseFields::get_keep_alive_impl(unsigned version) const {
  const auto it = find(http::field::connection);
  if (version < 11) {
    return it != end() && http::token_list{it->value()}.exists("keep-alive");
  }
  return it == end() || !http::token_list{it->value()}.exists("close");
}

void ResponseFields::set_chunked_impl(bool value) {
  const auto it = find(http::field::transfer_encoding);
  if (value) {
    if (it == end()) {
      set(http::field::transfer_encoding, "chunked");
    } else if (!get_chunked_impl()) {
      set(http::field::transfer_encoding, std::string(it->value()) + ", chunked");
    }
    return;
  }
  if (it == end() || !get_chunked_impl()) {
    return;
  }
  // Drops the last coding, "chunked", and keeps the others.
  std::vector<View> codings;
  for (const auto token : http::token_list{it->value()}) {
    codings.push_back(token);
  }
  codings.pop_back();
  std::string rest;
  for (const View coding : codings) {
    rest.append(rest.empty() ? "" : ", ").append(coding.data(), coding.size());
  }
  if (rest.empty()) {
    erase(http::field::transfer_encoding);
  } else {
    set(http::field::transfer_encoding, rest);
  }
}

void ResponseFields::set_content_length_impl(const boost::optional<std::uint64_t>& value) {
  if (!value) {
    erase(http::field::content_length);
    return;
  }
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), *value).ptr;
  set(http::field::content_length, View(digits, static_cast<std::size_t>(end - digits)));
}

void ResponseFields::set_keep_alive_impl(unsigned version, bool keepAlive) {
  const auto it = find(http::field::connection);
  // Without a Connection field, what HTTP/1.1 keeps alive and what HTTP/1.0 closes need none.
  if (it == end() && (version < 11) != keepAlive) {
    return;
  }
  const View value = valueOf(it);
  const auto is = [](View token, const char* name) { return boost::beast::iequals(token, name); };
  std::string out;
  if (version < 11) {
    if (keepAlive) {
      out = withoutTokens(value, [&](View t) { return is(t, "close"); });
      if (out.empty()) {
        out = "keep-alive";
      } else if (!http::token_list{value}.exists("keep-alive")) {
        out += ", keep-alive";
      }
    } else {
      out = withoutTokens(value, [&](View t) { return is(t, "close") || is(t, "keep-alive"); });
    }
  } else {
    if (keepAlive) {
      out = withoutTokens(value, [&](View t) { return is(t, "close") || is(t, "keep-alive"); });
    } else {
      out = withoutTokens(value, [&](View t) { return is(t, "keep-alive"); });
      if (out.empty()) {
        out = "close";
      } else if (!http::token_list{value}.exists("close")) {
        out += ", close";
      }
    }
  }
  if (out.empty()) {
    erase(http::field::connection);
  } else {
    set(http::field::connection, out);
  }
}

}  // namespace httpcore
