// Python values to engine values and back. Only the shape and Python class of a value are
// checked here; every schema rule is the engine's.
#include "row_values.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "errors.h"

namespace quarn::py {
namespace {

using Kind = Type::Kind;

// Turns a pending Python exception into a C++ throw and otherwise does nothing. It is called after
// C-API calls whose error return is also a valid result, such as -1 from an integer conversion.
void throw_if_error() {
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
}

// Passes the size as well as the pointer, so a text with embedded NULs keeps them. A text without
// a UTF-8 form, such as one with lone surrogates, throws the pending UnicodeEncodeError.
std::string utf8_or_raise(nb::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw nb::python_error();
  return std::string(data, static_cast<std::size_t>(size));
}

// Applies the __index__ protocol. Ints and objects with __index__ pass, while a float raises
// TypeError. The new reference is stolen, so the returned object owns it.
nb::object index_of(nb::handle value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw nb::python_error();
  return nb::steal(index);
}

// Exact ints and int subclasses skip __index__ and are only borrowed, so True converts to 1.
// Because -1 is both a valid result and the error return, only a pending error decides. A value
// beyond 64 bits raises OverflowError.
std::int64_t to_i64(nb::handle value) {
  const nb::object index = PyLong_Check(value.ptr()) ? nb::borrow(value) : index_of(value);
  const long long out = PyLong_AsLongLong(index.ptr());
  if (out == -1) throw_if_error();
  return out;
}

// A negative int raises OverflowError. The error sentinel is all ones, which is also the valid
// 2**64-1, so again only a pending error decides.
std::uint64_t to_u64(nb::handle value) {
  const nb::object index = PyLong_Check(value.ptr()) ? nb::borrow(value) : index_of(value);
  const unsigned long long out = PyLong_AsUnsignedLongLong(index.ptr());
  if (out == static_cast<unsigned long long>(-1)) throw_if_error();
  return out;
}

std::uint8_t byte_item(nb::handle item) {
  const nb::object index = index_of(item);
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // A -1 without overflow is either a real -1 or a failed conversion. A real -1 passes here and is
  // then rejected by the range check below.
  if (v == -1 && overflow == 0) throw_if_error();
  // The overflow flag also covers ints beyond long long, so 256, -1 and 2**70 all end as the same
  // OverflowError.
  if (overflow != 0 || v < 0 || v > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw nb::python_error();
  }
  return static_cast<std::uint8_t>(v);
}

// The sequence's length, or nothing for one without a length (TypeError, dropped). Whatever else
// its __len__ raises is the caller's and passes.
std::optional<Py_ssize_t> length_of(nb::handle value) {
  const Py_ssize_t size = PySequence_Size(value.ptr());
  if (size >= 0) return size;
  take_error_if(PyExc_TypeError);
  return std::nullopt;
}

// Rejects str up front with its own message. bytes are copied in one step. Any other sequence is
// iterated item by item, with each item converted to one byte. For example, [1, 2, 255] gives
// three bytes, and [1, 256] raises OverflowError at the second item.
Bytes bytes_from_py(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) raise_type_error("Can't extract `str` to `Vec`");
  if (PyBytes_Check(value.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) != 0) throw nb::python_error();
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    return Bytes(begin, begin + size);
  }
  if (PySequence_Check(value.ptr()) == 0) raise_type_error(cannot_convert(value, "Sequence"));
  PyObject* raw_iter = PyObject_GetIter(value.ptr());
  if (raw_iter == nullptr) throw nb::python_error();
  const nb::object iter = nb::steal(raw_iter);
  Bytes out;
  // The length only sizes the reservation. The bytes actually produced come from iteration, so a
  // __len__ that disagrees with the items cannot overrun anything.
  if (const std::optional<Py_ssize_t> hint = length_of(value)) {
    out.reserve(static_cast<std::size_t>(*hint));
  }
  // PyIter_Next returns null both at the end and on failure. The check after the loop tells the
  // two apart.
  while (PyObject* raw_item = PyIter_Next(iter.ptr())) {
    const nb::object item = nb::steal(raw_item);
    out.push_back(byte_item(item));
  }
  throw_if_error();
  return out;
}

// Imports on every call. RowDictMaker keeps the class to avoid repeating this per UUID.
nb::object uuid_class() { return nb::module_::import_("uuid").attr("UUID"); }

// 16 ints from 0 to 255 in a sequence of 16 items; nothing otherwise (a wrong class or range of
// item dropped). An error the value's own hooks raise passes.
std::optional<Bytes> sixteen_byte_items(nb::handle value) {
  // Non-sequences, such as a uuid.UUID instance, return nothing here and are left to the other
  // forms. A sequence without a length also fails the comparison with 16.
  if (PySequence_Check(value.ptr()) == 0) return std::nullopt;
  if (length_of(value) != 16) return std::nullopt;
  try {
    Bytes out = bytes_from_py(value);
    // Iteration may yield a different count than __len__ reported, so the result's size is checked
    // again.
    if (out.size() == 16) return out;
  } catch (const nb::python_error& e) {
    // Another form may still apply; this attempt's error is not the caller's.
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
  }
  return std::nullopt;
}

// Tries the forms in order. First comes a 16-item sequence of small ints, which includes a 16-byte
// bytes object. Next comes a bytes object of any length, then a uuid.UUID instance's bytes
// attribute. Anything else goes to uuid.UUID(value), such as its text form, and errors from that
// constructor pass to the caller.
ScalarValue uuid_from_py(nb::handle value) {
  const nb::object uuid = uuid_class();
  std::optional<Bytes> bytes = sixteen_byte_items(value);
  // A bytes object of the wrong length reaches this line. Taking it here lets the size check below
  // reject it with the dedicated message.
  if (!bytes && PyBytes_Check(value.ptr())) bytes = bytes_from_py(value);
  if (!bytes) {
    const int is_uuid = PyObject_IsInstance(value.ptr(), uuid.ptr());
    if (is_uuid < 0) throw nb::python_error();
    if (is_uuid == 1) {
      bytes = bytes_from_py(value.attr("bytes"));
    } else {
      const nb::object made = uuid(value);
      bytes = bytes_from_py(made.attr("bytes"));
    }
  }
  // The check matters for the bytes path. For example, b"abc" yields 3 bytes and raises
  // ValueError.
  if (bytes->size() != 16) raise_value_error("uuid must be 16 bytes");
  ScalarValue::Uuid out{};
  std::copy(bytes->begin(), bytes->end(), out.value.begin());
  return out;
}

// Strips any depth of nesting, so Optional(Optional(List)) gives List.
const Type& without_optional(const Type& type) {
  const Type* t = &type;
  while (t->kind() == Kind::Optional) t = &t->inner();
  return *t;
}

// Only a list is accepted, and a tuple raises ValueError. Each element converts with the element
// type, so a None element is allowed only when that type is optional.
RowValue list_from_py(nb::handle value, const Type& element) {
  if (!PyList_Check(value.ptr())) raise_value_error("expected list for list type");
  const Py_ssize_t at_start = PyList_Size(value.ptr());
  RowValue::List items;
  items.reserve(static_cast<std::size_t>(at_start));
  // A hook may shrink or grow the list while its items convert: never read past its current
  // end, and never convert items appended meanwhile.
  for (Py_ssize_t i = 0; i < std::min(at_start, PyList_Size(value.ptr())); ++i) {
    // PyList_GetItem lends the item. Borrowing takes a reference, so the item stays alive even if
    // its own conversion removes it from the list.
    const nb::object item = nb::borrow(PyList_GetItem(value.ptr(), i));
    items.push_back(value_from_py(item, element));
  }
  return items;
}

// Works in two passes. The first looks up each member by the first segment of its path; a missing
// key or None is allowed only for an optional member and becomes Null. The second requires every
// dict key to be a str naming a member. For example, with a required a and an optional b, {"a": 1}
// gives a=1 and b=Null, while {"a": 1, "c": 2} converts a and then raises for "c".
RowValue object_from_py(nb::handle value, const std::vector<FieldDef>& members) {
  if (!PyDict_Check(value.ptr())) raise_value_error("expected dict for object type");
  Row row;
  for (const FieldDef& member : members) {
    const std::string& name = member.path.first();
    const nb::str key(name.data(), name.size());
    // Returns null both for an absent key and for a failed lookup, so the next line separates the
    // two cases.
    PyObject* raw = PyDict_GetItemWithError(value.ptr(), key.ptr());
    if (raw == nullptr) throw_if_error();
    const bool optional = member.type.kind() == Kind::Optional;
    if (raw == nullptr) {
      if (!optional) raise_value_error("missing object field " + debug_string(name));
      row[name] = RowValue::Null{};
    } else if (raw == Py_None) {
      if (!optional) raise_value_error("unexpected None for required field " + debug_string(name));
      row[name] = RowValue::Null{};
    } else {
      const nb::object item = nb::borrow(raw);
      // Passes the member's full type, Optional included. value_from_py strips that wrapper
      // itself.
      row[name] = value_from_py(item, member.type);
    }
  }
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    // Each key is checked against the members by a linear scan, so the cost is keys times members.
    if (!PyUnicode_Check(key)) raise_type_error(cannot_convert(key, "PyString"));
    const std::string name = utf8_or_raise(key);
    const bool known = std::any_of(members.begin(), members.end(),
                                   [&](const FieldDef& m) { return m.path.first() == name; });
    if (!known) raise_value_error("unknown field in object: " + debug_string(name));
  }
  return RowValue::object(std::move(row));
}

}  // namespace

ScalarValue scalar_from_py(nb::handle value, const Type& type) {
  switch (type.kind()) {
    case Kind::Bool: {
      if (!is_bool_like(value)) raise_type_error(cannot_convert(value, "PyBool"));
      // is_bool_like decides which classes pass. PyObject_IsTrue then reads the truth value, which
      // may run __bool__ and fail.
      const int truth = PyObject_IsTrue(value.ptr());
      if (truth < 0) throw nb::python_error();
      return ScalarValue::Bool{truth == 1};
    }
    case Kind::Int64:
      return ScalarValue::Int64{to_i64(value)};
    // A timestamp is taken as a plain int through the same path as Int64.
    case Kind::Timestamp:
      return ScalarValue::Timestamp{to_i64(value)};
    case Kind::Uint64:
      return ScalarValue::Uint64{to_u64(value)};
    case Kind::Float64: {
      // Accepts floats and objects with __float__ or __index__, so the int 3 gives 3.0. The value
      // -1.0 is the ambiguous error sentinel.
      const double out = PyFloat_AsDouble(value.ptr());
      if (out == -1.0) throw_if_error();
      return ScalarValue::Float64{out};
    }
    case Kind::String:
      if (!PyUnicode_Check(value.ptr())) raise_type_error(cannot_convert(value, "PyString"));
      return ScalarValue::String{utf8_or_raise(value)};
    case Kind::Bytes:
      return ScalarValue::Bytes{bytes_from_py(value)};
    case Kind::Uuid:
      return uuid_from_py(value);
    case Kind::Optional:
    case Kind::List:
    case Kind::Object:
    case Kind::Enum:
      break;
  }
  // Reached only for the four composite kinds that break out of the switch.
  raise_value_error("internal: scalar_from_py called on composite type");
}

// None is handled first: an optional type gives Null, and list, object or enum raise the same
// ValueError as a wrong class. Scalar kinds fall through, so their own converter raises, for
// example TypeError for None as Int64. A non-None value of an optional type converts as the
// wrapped type, so 5 for Optional(Int64) gives Int64 5.
RowValue value_from_py(nb::handle value, const Type& type) {
  if (value.is_none()) {
    switch (type.kind()) {
      case Kind::Optional:
        return RowValue::Null{};
      case Kind::List:
        raise_value_error("expected list for list type");
      case Kind::Object:
        raise_value_error("expected dict for object type");
      case Kind::Enum:
        raise_value_error("expected string for enum");
      default:
        break;
    }
  }
  const Type& bare = without_optional(type);
  switch (bare.kind()) {
    case Kind::List:
      return list_from_py(value, bare.inner());
    case Kind::Object:
      return object_from_py(value, bare.members());
    case Kind::Enum: {
      if (!PyUnicode_Check(value.ptr())) raise_value_error("expected string for enum");
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
      // The encoding error is replaced, so the caller sees the same ValueError as for a non-str.
      if (data == nullptr) {
        // A text with lone surrogates has no UTF-8 form.
        take_error_if(PyExc_UnicodeEncodeError);
        raise_value_error("expected string for enum");
      }
      return ScalarValue::String{std::string(data, static_cast<std::size_t>(size))};
    }
    default: {
      // Moved, not copied: a large byte string is held once.
      ScalarValue scalar = scalar_from_py(value, bare);
      // Each alternative of the scalar's variant becomes the RowValue alternative of the same
      // kind.
      return std::visit([](auto&& alternative) { return RowValue(std::move(alternative)); },
                        std::move(scalar.value()));
    }
  }
}

// Each key must be a str naming a top-level field, and its value is converted with that field's
// type. The size is compared after every conversion and the visit count once at the end. Both
// raise RuntimeError, as Python's own dict iteration does when its dict changes.
Row row_from_dict(nb::handle dict, const CollectionInfo& info) {
  Row row;
  const Py_ssize_t size = PyDict_Size(dict.ptr());
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(dict.ptr(), &pos, &raw_key, &raw_value)) {
    // Own both: a value's conversion hook may change the dict and drop them from it.
    const nb::object key = nb::borrow(raw_key);
    const nb::object item = nb::borrow(raw_value);
    ++seen;
    if (!PyUnicode_Check(key.ptr())) raise_type_error(cannot_convert(key, "PyString"));
    std::string name = utf8_or_raise(key);
    const FieldDef* field = find_top_level_field(info.fields, name);
    if (field == nullptr) raise_value_error("unknown field " + debug_string(name));
    RowValue converted = value_from_py(item, field->type);
    // A hook that adds or removes keys makes the positions PyDict_Next walks unreliable, so
    // conversion stops at the first change.
    if (PyDict_Size(dict.ptr()) != size) {
      raise_runtime_error("dictionary changed size during iteration");
    }
    row[std::move(name)] = std::move(converted);
  }
  // Catches changes that keep the size, such as removing one key and adding another, which can
  // make iteration skip entries.
  if (seen != size) raise_runtime_error("dictionary keys changed during iteration");
  return row;
}

namespace {

// New Python objects for the primitives of an image but uuids, which need the uuid class.
struct PrimitiveToPy {
  // Timestamps come back as plain ints, in the same way they were read in.
  nb::object operator()(ValueView::Bool v) const { return nb::bool_(v.value); }
  nb::object operator()(ValueView::Int64 v) const { return nb::int_(v.value); }
  nb::object operator()(ValueView::Uint64 v) const { return nb::int_(v.value); }
  nb::object operator()(ValueView::Float64 v) const { return nb::float_(v.value); }
  nb::object operator()(ValueView::String v) const {
    return nb::str(v.value.data(), v.value.size());
  }
  nb::object operator()(ValueView::Bytes v) const {
    return nb::bytes(v.value.data(), v.value.size());
  }
  nb::object operator()(ValueView::Timestamp v) const { return nb::int_(v.value); }
  nb::object operator()(ValueView::Null) const { return nb::none(); }
};

// Calls uuid.UUID with the bytes keyword, so the 16 bytes are taken as the value rather than as
// text.
nb::object uuid_from_bytes(nb::handle uuid, ValueView::Uuid v) {
  return uuid(nb::arg("bytes") = nb::bytes(v.value.data(), v.value.size()));
}

}  // namespace

// Recurses through lists and objects. Each UUID looks up the class again, and each object builds
// its keys anew through row_to_dict.
nb::object row_value_to_py(ValueView value) {
  return value.visit(Overloaded{
      PrimitiveToPy{},
      [](ValueView::Uuid v) -> nb::object { return uuid_from_bytes(uuid_class(), v); },
      [](const ValueView::List& v) -> nb::object {
        nb::list out;
        for (const ValueView item : v.elements) out.append(row_value_to_py(item));
        return out;
      },
      [](const ValueView::Object& v) -> nb::object { return row_to_dict(v.row); },
  });
}

nb::object row_to_dict(RowView row) {
  nb::dict out;
  for (const RowView::Field field : row) {
    out[nb::str(field.name.data(), field.name.size())] = row_value_to_py(field.value);
  }
  return out;
}

// The fast path expects the name at next_name_, which rows of one shape meet in the same order.
// Otherwise it scans the cache and appends a name that is missing. For example, fields a, o{x, y},
// z take slots 0, 1, 2, 3, 4, because dict_of asks for the key before converting the value. The
// returned handle is owned by names_ and lives as long as the maker.
nb::handle RowDictMaker::key(std::string_view name) {
  std::size_t at = next_name_;
  if (at >= names_.size() || names_[at].first != name) {
    at = 0;
    while (at < names_.size() && names_[at].first != name) ++at;
    if (at == names_.size()) {
      names_.emplace_back(std::string(name), nb::str(name.data(), name.size()));
    }
  }
  next_name_ = at + 1;
  return names_[at].second;
}

// Mirrors row_value_to_py, except that nested objects take their keys from the cache and the uuid
// class is fetched once, on first use.
nb::object RowDictMaker::value(ValueView value) {
  return value.visit(Overloaded{
      PrimitiveToPy{},
      [&](ValueView::Uuid v) -> nb::object {
        if (!uuid_class_.is_valid()) uuid_class_ = uuid_class();
        return uuid_from_bytes(uuid_class_, v);
      },
      [&](const ValueView::List& v) -> nb::object {
        // The list is preallocated, and PyList_SetItem takes over the item's reference, which is
        // why release() hands it over instead of keeping it.
        nb::object out = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.elements.size())));
        if (!out.is_valid()) throw nb::python_error();
        Py_ssize_t at = 0;
        for (const ValueView item : v.elements) {
          if (PyList_SetItem(out.ptr(), at++, this->value(item).release().ptr()) != 0) {
            throw nb::python_error();
          }
        }
        return out;
      },
      [&](const ValueView::Object& v) -> nb::object { return dict_of(v.row); },
  });
}

nb::object RowDictMaker::dict_of(RowView row) {
  nb::object out = nb::steal(PyDict_New());
  if (!out.is_valid()) throw nb::python_error();
  for (const RowView::Field field : row) {
    // The key first, as row_to_dict makes it before the value.
    const nb::handle k = key(field.name);
    const nb::object v = value(field.value);
    // PyDict_SetItem adds its own references, so the cached key and the local value keep theirs.
    if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
  }
  return out;
}

nb::object RowDictMaker::operator()(RowView row) {
  // Each top-level row restarts the expected position at the first name.
  next_name_ = 0;
  return dict_of(row);
}

nb::object RowDictMaker::operator()(const Row& row) {
  // clear() keeps the capacity for the next row. The view points into scratch_, but the returned
  // dict holds only its own objects, so nothing refers to scratch_ after the call.
  scratch_.clear();
  append_packed_row(scratch_, row);
  return (*this)(RowView(scratch_.data()));
}

}  // namespace quarn::py
