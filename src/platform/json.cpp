// The JSON writer's escaping, the first-value parser and the reader's error
// texts. nlohmann's exceptions stop here.
#include "platform/json.h"

#include <cassert>
#include <cstddef>

namespace platform::json {
namespace {

constexpr size_t kMaxDepth = 10000;

// Builds a Value from nlohmann's parse events. Members are appended without
// nlohmann's lookup for an existing name (which makes an ordered object cost
// quadratic time); unless repeats are kept, a repeated name is resolved when
// its object closes.
class Builder {
 public:
  Builder(Value& root, bool keepRepeats) : root_(root), keepRepeats_(keepRepeats) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t& /*text*/) { return put(Value(v)); }
  bool string(Value::string_t& v) { return put(Value(v)); }
  bool binary(Value::binary_t& /*v*/) { return false; }  // not produced by JSON text

  bool start_object(std::size_t /*elements*/) { return open(Value::object()); }
  bool start_array(std::size_t /*elements*/) { return open(Value::array()); }

  bool key(Value::string_t& name) {
    Open& top = open_.back();
    auto& members = *top.value->get_ptr<Value::object_t*>();
    if (!keepRepeats_) {
      const auto [seen, added] = top.latest.try_emplace(name, members.size());
      if (!added) {
        top.superseded[seen->second] = true;
        top.anySuperseded = true;
        seen->second = members.size();
      }
      top.superseded.push_back(false);
    }
    members.emplace_back(name, nullptr);
    slot_ = &members.back().second;
    return true;
  }

  bool end_object() {
    Open& top = open_.back();
    if (top.anySuperseded) {
      auto& members = *top.value->get_ptr<Value::object_t*>();
      Value::object_t kept;
      kept.reserve(members.size());
      size_t i = 0;
      for (auto& member : members) {
        if (!top.superseded[i++]) kept.emplace_back(member.first, std::move(member.second));
      }
      members.swap(kept);
    }
    open_.pop_back();
    return true;
  }

  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    errorPosition_ = position;
    errorId_ = e.id;
    atEnd_ = std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos;
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  size_t errorPosition() const { return errorPosition_; }
  int errorId() const { return errorId_; }
  bool atEnd() const { return atEnd_; }

 private:
  struct Open {
    Value* value;
    std::map<std::string, size_t, std::less<>> latest;  // objects: name -> index of its last occurrence
    std::vector<bool> superseded;                       // objects: members replaced by a later one
    bool anySuperseded = false;
  };

  // Stores a finished value where the parse stands and returns where it went.
  // Containers on the stack are only ever the last element of their parent,
  // and a parent does not grow while a child is open, so pointers stay valid.
  Value* place(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* parent = open_.back().value;
    if (parent->is_array()) {
      auto& items = *parent->get_ptr<Value::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }

  bool open(Value&& container) {
    if (open_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    Value* at = place(std::move(container));
    open_.push_back(Open{at, {}, {}, false});
    return true;
  }

  Value& root_;
  const bool keepRepeats_;
  std::vector<Open> open_;
  Value* slot_ = nullptr;  // the value of the member whose name came last
  bool tooDeep_ = false;
  size_t errorPosition_ = 0;
  int errorId_ = 0;
  bool atEnd_ = false;
};

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

}  // namespace

std::string encode(const Ordered& value) {
  std::string raw;
  try {
    raw = value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // The replacing error handler leaves dump nothing to throw for.
    assert(false && "dump threw with error_handler_t::replace");
    return "null";
  }
  // After dump these characters can only be inside strings, where an escape
  // means the same.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

Result<Value> parseFirst(std::string_view text) { return detail::parseFirstValue(text, false); }

namespace detail {

Result<Value> parseFirstValue(std::string_view text, bool keepRepeats) {
  if (isBlank(text)) return invalid("json: unexpected end of input");
  // nlohmann would skip a byte order mark; the reader's peers refuse it.
  if (text.starts_with("\xEF\xBB\xBF")) return invalid("json: syntax error at byte 1");

  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = toValidUTF8(text);
    text = repaired;
  }

  Value root;
  Builder builder(root, keepRepeats);
  bool parsed = false;
  try {
    parsed = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    return invalid(std::string("json: ") + e.what());
  }
  if (parsed) return root;
  if (builder.tooDeep()) return invalid("json: exceeded max depth");
  if (builder.errorId() == 406) return invalid("json: number out of range");
  if (builder.atEnd()) return invalid("json: unexpected end of input");
  return invalid("json: syntax error at byte " + std::to_string(builder.errorPosition()));
}

}  // namespace detail

Reader::Reader(const Value& object) : Reader(&object, "") {
  if (members_ == nullptr) error_ = "json: cannot unmarshal " + describe(object) + " into value of type object";
}

Reader::Reader(const Value* object, std::string path)
    : members_(object != nullptr ? object->get_ptr<const Value::object_t*>() : nullptr), path_(std::move(path)) {}

void Reader::mismatch(const Value& v, std::string_view name, const std::string& type, bool showNumber) {
  if (!ok()) return;
  std::string what = describe(v);
  if (showNumber && v.is_number()) what.append(" ").append(v.dump());
  // Built by appending: g++ 12 warns falsely (restrict) on chains of operator+.
  std::string where;
  if (name.empty() && path_.empty()) {
    where = "value";
  } else {
    where.append("field ").append(path_).append(name);
  }
  error_.assign("json: cannot unmarshal ").append(what).append(" into ").append(where).append(" of type ").append(type);
}

}  // namespace platform::json
