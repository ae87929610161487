// The JSON writer and reader rules shared by every reply, request and stored
// document.
//
// Writing: records are converted by a `to_json(Ordered&, const T&)` found by
// argument-dependent lookup, fields in declared order; maps come out with
// sorted keys (std::map); an absent list (std::optional without a value) is
// null and an empty one []. `encode` writes compact JSON with "<", ">", "&",
// U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, and any
// invalid UTF-8 inside a string as U+FFFD; it never throws.
//
//   void to_json(Ordered& j, const Channel& c) {
//     j = Ordered{{"id", c.id}, {"name", c.name}};
//     if (!c.tags.empty()) j["tags"] = c.tags;  // omitted when empty
//   }
//
// Reading: `decodeInto` reads only the first JSON value of a text (an empty
// text fails), matches object members to fields without regard to letter case
// (the last matching member wins), ignores unknown members, leaves a field
// unchanged for null, and fails on a value of the wrong type. Records provide
// `void readJSON(platform::json::Reader&, T&)` found by argument-dependent
// lookup, naming each field once: `r.field("intervalS", m.IntervalS);`.
//
// A parsed object keeps its members in the order of the text, which is what
// lets the last matching member win. `parseFirst` keeps only the last value of
// a name that occurs more than once, at the place of that last occurrence;
// `decodeInto` reads every occurrence in turn, so that {"a":"x","a":null}
// gives "x" and a wrong type anywhere fails. Nesting deeper than 10000 levels
// is refused.
//
// Field types: std::string, bool, integers (a fraction or a value out of the
// type's range fails), double, Value (any JSON, kept as it is),
// std::optional<T> (made when a value arrives), std::vector<T> (replaced by the
// array), std::map<std::string, T> (members added to it) and records. An
// element or map value of null is the element type's default.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "platform/text.h"

namespace platform::json {

using Ordered = nlohmann::ordered_json;
using Value = nlohmann::ordered_json;

// Compact encoding under the writer rules above, without a trailing line feed.
std::string encode(const Ordered& value);

// Parses the first JSON value of `text`; whatever follows it is not read.
// Invalid UTF-8 inside strings is read as U+FFFD.
Result<Value> parseFirst(std::string_view text);

class Reader;

// Reads an already parsed value into `out` under the reader rules (a record,
// a list, a map or a plain value). A null value leaves `out` unchanged.
template <class T>
Status decodeValue(const Value& value, T& out);

namespace detail {

// parseFirst, optionally keeping every occurrence of a repeated member name.
Result<Value> parseFirstValue(std::string_view text, bool keepRepeats);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// The name of a field type in error messages.
template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, Value>) {
    return "value";
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

}  // namespace detail

// Reads the members of one JSON object into typed fields. The first failure is
// kept in error(); reading goes on, so fields read before and after it are set.
class Reader {
 public:
  // A value that is not an object gives a failed reader whose fields read
  // nothing.
  explicit Reader(const Value& object);

  // Reads every member whose name equals `name` without regard to letter case,
  // in the order of the text, into `out`.
  template <class T>
  Reader& field(std::string_view name, T& out);
  // The same as field: what Writer leaves out when empty is read as any other.
  template <class T>
  Reader& omitEmpty(std::string_view name, T& out) {
    return field(name, out);
  }
  // The same for what Writer leaves out when zero.
  template <class T>
  Reader& omitZero(std::string_view name, T& out) {
    return field(name, out);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  Reader(const Value* object, std::string path);

  template <class T>
  void read(const Value& v, T& out, std::string_view name);

  // Records "json: cannot unmarshal <what> into field <path> of type <type>".
  void mismatch(const Value& v, std::string_view name, const std::string& type, bool showNumber = false);

  template <class T>
  friend Status decodeValue(const Value& value, T& out);

  const Value::object_t* members_ = nullptr;
  std::string path_;  // the enclosing field names, each followed by "."
  std::string error_;
};

// Writes the fields of a record into a JSON object in the order named: the
// writing half of a record's one list of fields, which Reader reads with the
// same calls. A record names its fields once, in a template over the visitor,
// and its to_json and readJSON both call it:
//
//   template <class V, class C>
//   void fields(V& v, C& c) {
//     v.field("id", c.id).field("name", c.name).omitEmpty("tags", c.tags);
//   }
//   void to_json(Ordered& j, const Channel& c) { Writer w(j); fields(w, c); }
//   void readJSON(Reader& r, Channel& c) { fields(r, c); }
class Writer {
 public:
  // `object` becomes an empty object first.
  explicit Writer(Ordered& object) : out_(object) { out_ = Ordered::object(); }
  template <class T>
  Writer& field(std::string_view name, const T& value) {
    out_[std::string(name)] = value;
    return *this;
  }
  // Left out when empty (a text or a list).
  template <class T>
  Writer& omitEmpty(std::string_view name, const T& value) {
    if (!value.empty()) field(name, value);
    return *this;
  }
  // Left out when zero (a number).
  template <class T>
  Writer& omitZero(std::string_view name, const T& value) {
    if (value != T{}) field(name, value);
    return *this;
  }

 private:
  Ordered& out_;
};

template <class T>
Reader& Reader::field(std::string_view name, T& out) {
  if (members_ == nullptr) return *this;
  for (const auto& [key, value] : *members_) {
    if (equalFold(key, name)) read(value, out, name);
  }
  return *this;
}

template <class T>
void Reader::read(const Value& v, T& out, std::string_view name) {
  if (v.is_null()) return;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      mismatch(v, name, detail::typeName<T>());
    }
  } else if constexpr (std::is_integral_v<T>) {
    bool fits = false;
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      fits = n <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(n);
    } else if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        fits = n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
               n <= static_cast<int64_t>(std::numeric_limits<T>::max());
      } else {
        fits = n >= 0 && static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      }
      if (fits) out = static_cast<T>(n);
    }
    if (!fits) mismatch(v, name, detail::typeName<T>(), true);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) {
      out = v.get<T>();
    } else {
      mismatch(v, name, detail::typeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out = v.get_ref<const std::string&>();
    } else {
      mismatch(v, name, detail::typeName<T>());
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!out) out.emplace();
    read(v, *out, name);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.is_array()) {
      mismatch(v, name, detail::typeName<T>());
      return;
    }
    T items;
    items.reserve(v.size());
    for (const Value& element : v) {
      typename T::value_type item{};
      read(element, item, name);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!v.is_object()) {
      mismatch(v, name, detail::typeName<T>());
      return;
    }
    for (const auto& [key, element] : *v.get_ptr<const Value::object_t*>()) {
      typename T::mapped_type item{};
      read(element, item, name);
      out.insert_or_assign(key, std::move(item));
    }
  } else {
    // A record: its readJSON is found by argument-dependent lookup.
    if (!v.is_object()) {
      mismatch(v, name, detail::typeName<T>());
      return;
    }
    Reader inner(&v, name.empty() ? path_ : path_ + std::string(name) + ".");
    readJSON(inner, out);
    if (!inner.ok() && ok()) error_ = std::move(inner.error_);
  }
}

template <class T>
Status decodeValue(const Value& value, T& out) {
  Reader reader(nullptr, "");
  reader.read(value, out, "");
  if (!reader.ok()) return invalid(reader.error());
  return {};
}

// Parses the first JSON value of `text` and reads it into `out`; fields are
// changed only as they are read. A Value field receives members as the text
// has them, repeats included.
template <class T>
Status decodeInto(std::string_view text, T& out) {
  Result<Value> value = detail::parseFirstValue(text, /*keepRepeats=*/true);
  if (!value) return tl::unexpected(std::move(value.error()));
  return decodeValue(*value, out);
}

// As decodeInto, into a value-initialised T.
template <class T>
Result<T> decodeAs(std::string_view text) {
  T out{};
  if (Status s = decodeInto(text, out); !s) return tl::unexpected(std::move(s.error()));
  return out;
}

}  // namespace platform::json

// Writes std::optional as its value, or null when it has none.
namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
  template <class Json>
  static void to_json(Json& j, const std::optional<T>& value) {
    if (value) {
      j = *value;
    } else {
      j = nullptr;
    }
  }
  template <class Json>
  static void from_json(const Json& j, std::optional<T>& value) {
    if (j.is_null()) {
      value.reset();
    } else {
      value = j.template get<T>();
    }
  }
};
}  // namespace nlohmann
