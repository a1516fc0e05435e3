#!/usr/bin/env python3
"""Turns the API document (OpenAPI 2.0, JSON) into C++.

  apigen.py models --doc DOC --out DIR [--chunks N] [--list]
      For every definition a header DIR/<name>.h with its record (and the
      records of the objects it writes inline), DIR/models.h including them
      all, and N sources DIR/models_<i>.cc with the JSON codec and the
      validation. A definition always lands in the same source (by a hash of
      its name), so adding one rebuilds one source.
  apigen.py embed --doc DOC --out DIR [--list]
      DIR/embedded_spec.cc with the texts SwaggerJSON and FlatSwaggerJSON.
  apigen.py operations --doc DOC --out DIR [--chunks N]
      For every operation group (its tag in lower case, blanks to "_") a
      header DIR/<group>/<group>.h with each operation's parameter record,
      responders and inline records, and its handler, function adapter and
      operation object as names of the runtime's templates over the
      parameter record (<Op>Handler, <Op>HandlerFunc, <Op>);
      DIR/operations.h including them all, and N sources
      DIR/operations_<i>.cc with the binding, the responders' writing and the
      inline records' codec (an operation always lands in the same source).
      --include-prefix names where the API records' headers are.

  apigen.py registry --doc DOC --out DIR [--chunks N]
      DIR/zelvo_user_radidi_api.h with the API registry and its handler slots
      (operations in the order of their "x-slot"), DIR/api_table.cc with the
      operation table and N sources DIR/api_slots_<i>.cc with each
      operation's default handler and binder.
  apigen.py controllers --doc DOC --out DIR [--chunks N]
      DIR/controllers.h with one interface per controller that an operation's
      "x-controller-method" (Controller.Method) names, and the record of them;
      N sources with the default methods, which answer 501.
  apigen.py routes --doc DOC --out DIR [--chunks N]
      DIR/routes.cc and N sources DIR/routes_<i>.cc with initRoutes, which
      binds each set controller's methods to the slots, the group "test"
      behind the test gate.

  apigen.py client --doc DOC --out DIR [--chunks N]
      The typed client of a peer's API: for every group (an operation's tag,
      and every top-level tag, also one without operations) a header
      DIR/<group>/<group>.h with per operation its facts (k<Op>Info), its
      parameter record (<Op>Params, New<Op>Params), its record of status 200
      (<Op>OK, New<Op>OK) and reader (<Op>Reader), then the group's
      ClientService, Client and New; N sources DIR/client_<i>.cc (a group
      always lands in the same source). The records are those of models mode
      under --namespace/--include-prefix; --ops-namespace and
      --ops-include-prefix name the client's own. An operation sends query
      texts, integers and flags when present, and one body: a record, or a
      list of records as a bare array; its parameters keep the document's order.

--list prints the files that would be written, one a line, and writes none.
A file is rewritten only when its text changes, so an unchanged record does
not rebuild the code that includes it.

Beyond OpenAPI 2.0 the document may say:
  "x-nullable": true          on a property: absent is told apart from empty.
  "x-omitempty": false        on a property: written even when empty.
  "x-property-order": [keys]  on an object: the order of its fields (writing
                              and validation) when it is not the order of the keys.
  "x-error-prefix": "name"    on a definition: the errors of its own members'
                              checks are named name.<key>.
  "x-cpp-name": "Name"        on a property: the C++ name of its field.
  "x-full-set": true          on a required list property of records, or on a
                              body parameter: the list is a whole set that
                              replaces the stored one, so null, absent or a
                              list of nulls only is refused as missing; []
                              stays the empty set.
  "x-secret": true            on a property: its value is a secret; the body log masks it.
  "x-slot": N                 on an operation: its place in the registry.
  "x-controller-method": "C.M" on an operation: the controller method bound to it.
  "x-responders-of": "OpID"   on an operation: it has no responders of its own and
                              answers with those of the operation whose
                              operationId is OpID (<Op>OK and the others).
  "x-responder-group": "g"    on an operation: its responders are written in the
                              group g (g::<Op>OK), which must be the group of
                              another operation; its own group has none.
  "x-no-responder": true      on a declared 400 or 500 answer: no responder is
                              written for it; the error path still answers it.
An operation's responders are otherwise <Op>OK for its 200, <Op>BadRequest for
a declared 400 and <Op>InternalServerError for a declared 500, in its group.
"""

import argparse
import copy
import json
import os
import re
import sys
import zlib

NAMESPACE = "spec::models"
INCLUDE_PREFIX = "internal/spec/models"
RESTAPI_NAMESPACE = "spec::restapi"

INITIALISMS = {"id": "ID", "api": "API", "url": "URL", "json": "JSON"}

# Schema keys the generator understands; any other fails the generation, so a
# rule the records would silently skip cannot enter the document.
KNOWN_KEYS = {
    "type", "format", "description", "title", "example", "default", "enum", "minimum",
    "items", "properties", "required", "allOf", "additionalProperties", "$ref",
    "x-nullable", "x-omitempty", "x-property-order", "x-error-prefix", "x-cpp-name",
    "x-full-set", "x-secret",
}

RESERVED_MEMBERS = {
    "Validate", "ContextValidate", "MarshalBinary", "UnmarshalBinary", "MarshalJSON",
    "UnmarshalJSON", "WriteJSON", "WriteFields", "ReadJSON", "ReadFields", "ReadOwnFields",
    "ReadTape", "ReadTapeFields",
}

CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch
char char8_t char16_t char32_t class compl concept const consteval constexpr constinit
const_cast continue co_await co_return co_yield decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int
long mutable namespace new noexcept not not_eq nullptr operator or or_eq private
protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor
xor_eq""".split())


class GenError(Exception):
    pass


# ---------------------------------------------------------------- names

def words(name):
    out = []
    for part in re.split(r"[^A-Za-z0-9]+", name):
        out += re.findall(r"[A-Z]+(?=[A-Z][a-z])|[A-Z]?[a-z0-9]+|[A-Z]+|[0-9]+", part)
    return out


def camel(name):
    out = ""
    for w in words(name):
        out += INITIALISMS.get(w.lower(), w[0].upper() + w[1:])
    if not out:
        raise GenError("no name can be made of %r" % name)
    if out[0].isdigit():
        out = "Nr" + out
    return out


def snake(name):
    return "_".join(w.lower() for w in words(name))


def cpp_string(s):
    out = '"'
    for ch in s:
        if ch in '"\\':
            out += "\\" + ch
        elif ch == "\n":
            out += "\\n"
        elif ord(ch) < 0x20:
            out += "\\x%02x" % ord(ch)
        else:
            out += ch
    return out + '"'


def comment(text, indent):
    """The description as // lines."""
    if not text:
        return []
    lines = []
    for para in str(text).strip().splitlines():
        para = para.strip()
        lines.append(indent + ("// " + para if para else "//"))
    return lines


# ---------------------------------------------------------------- model

class Type:
    """kind: string bytes int64 int32 double float bool datetime any record enum listrec list map"""

    def __init__(self, kind, name=None, elem=None, enum=None):
        self.kind = kind
        self.name = name      # record, enum, listrec
        self.elem = elem      # list, map
        self.enum = enum      # inline enumeration of list elements (texts)

    def cpp(self):
        k = self.kind
        if k == "string":
            return "std::string"
        if k in ("int64", "int32"):
            return k + "_t"
        if k in ("double", "float", "bool"):
            return k
        if k == "datetime":
            return "::lib::records::DateTime"
        if k == "bytes":
            return "::lib::records::Bytes"
        if k == "any":
            return "::lib::records::JsonValue"
        if k in ("record", "enum", "listrec"):
            return q(self.name)
        if k == "list":
            return "std::vector<%s>" % self.elem.element_cpp()
        if k == "map":
            return "std::map<std::string, %s>" % self.elem.map_value_cpp()
        raise AssertionError(k)

    def map_value_cpp(self):
        # Lists in a map are present-or-absent: null stays apart from [].
        if self.kind in ("list", "listrec"):
            return "std::optional<%s>" % self.cpp()
        return self.cpp()

    def element_cpp(self):
        # Records in a list are present-or-absent: a list can hold null.
        if self.kind == "record":
            return "std::optional<%s>" % self.cpp()
        return self.cpp()

    def validates(self):
        """True when a value of this type has checks of its own."""
        if self.kind in ("record", "listrec", "enum", "datetime"):
            return True
        if self.kind == "list":
            return self.enum is not None or self.elem.validates()
        if self.kind == "map":
            return self.elem.kind in ("record", "listrec", "list", "enum", "datetime")
        return False

    def checks_entries(self):
        """A map whose entries must not be empty (a record or a list value)."""
        return self.kind == "map" and self.elem.kind in ("record", "listrec", "list")

    def context_validates(self):
        if self.kind in ("record", "listrec"):
            return True
        if self.kind == "list":
            return self.elem.kind in ("record", "listrec")
        if self.kind == "map":
            return self.elem.kind in ("record", "listrec") or (
                self.elem.kind == "list" and self.elem.elem.kind in ("record", "listrec"))
        return False

    def records(self):
        """Names of the records and enumerations this type holds by value."""
        if self.kind in ("record", "enum", "listrec"):
            return {self.name}
        if self.kind in ("list", "map"):
            return self.elem.records()
        return set()

    def uses_map(self):
        return self.kind == "map" or (self.kind == "list" and self.elem.uses_map())

    def uses_bytes(self):
        return self.kind == "bytes" or (self.kind in ("list", "map") and self.elem.uses_bytes())


class Field:
    def __init__(self, key, name, type_, description):
        self.key = key
        self.name = name
        self.type = type_
        self.description = description
        self.required = False
        self.full_set = False     # x-full-set
        self.nullable = False
        self.always = False       # x-omitempty false
        self.has_default = False
        self.enum = None          # inline enumeration (texts)
        self.enum_table = None
        self.minimum = None

    @property
    def optional(self):
        """Held as std::optional (present-or-absent)."""
        k = self.type.kind
        if k in ("record", "any", "list"):
            return True
        if k in ("listrec", "map"):
            return self.required
        if k in ("enum", "datetime"):
            return self.required or self.nullable
        return self.required or self.nullable or (self.has_default and self.minimum is None)

    def cpp(self):
        t = self.type.cpp()
        return "std::optional<%s>" % t if self.optional else t

    def has_rules(self):
        return (self.required or self.enum is not None or self.minimum is not None
                or self.type.validates())


class Record:
    def __init__(self, name, kind, header, description, path):
        self.name = name
        self.kind = kind          # plain composed list enum
        self.header = header      # file stem of the header that holds it
        self.description = description
        self.path = path
        self.fields = []          # own fields, in writing order
        self.bases = []           # composed: the records it is made of
        self.elem = None          # list: element type
        self.values = []          # enum: allowed values
        self.error_prefix = None

    def deps(self):
        out = set(self.bases)
        for f in self.fields:
            out |= f.type.records()
        if self.elem is not None:
            out |= self.elem.records()
        return out


class Model:
    def __init__(self, doc):
        self.doc = doc
        self.defs = doc.get("definitions") or {}
        if not isinstance(self.defs, dict):
            raise GenError("definitions: not an object")
        self.records = {}         # name -> Record
        self.headers = {}         # header stem -> [record names in dependency order]
        self.def_names = {}       # definition name -> record name
        self.hoisted = {}         # inline record name -> its path ("!replace": a list definition's items)
        self.schemas = {}         # record name -> its schema
        for dname, schema in self.defs.items():
            self.def_names[dname] = camel(dname)
        seen = {}
        for dname, rname in self.def_names.items():
            if rname in seen:
                raise GenError("definitions %s and %s both give the record %s" % (seen[rname], dname, rname))
            seen[rname] = dname
        for dname in sorted(self.defs):
            rname = self.def_names[dname]
            header = snake(rname)
            if header in self.headers:
                raise GenError("definitions: two records give the file %s.h" % header)
            self.headers[header] = []
            self.build(rname, self.defs[dname], header, "definitions." + dname, top=True)

    def ref_target(self, ref, path):
        prefix = "#/definitions/"
        if not isinstance(ref, str) or not ref.startswith(prefix):
            raise GenError("%s: only local definitions can be referred to, not %r" % (path, ref))
        dname = ref[len(prefix):]
        if dname not in self.defs:
            raise GenError("%s: %r names no definition" % (path, ref))
        return dname, self.defs[dname]

    @staticmethod
    def def_kind(schema):
        if "allOf" in schema:
            return "composed"
        t = schema.get("type")
        if t == "array":
            return "list"
        if t == "string" and "enum" in schema:
            return "enum"
        if t == "object" or "properties" in schema:
            return "plain"
        return None

    def check_keys(self, schema, path):
        if not isinstance(schema, dict):
            raise GenError("%s: not a schema object" % path)
        for k in schema:
            if k not in KNOWN_KEYS:
                raise GenError("%s: %r is not supported by the record generator" % (path, k))
        if "$ref" in schema:
            extra = set(schema) - {"$ref", "description", "x-nullable", "x-omitempty", "x-cpp-name"}
            if extra:
                raise GenError("%s: %s beside $ref" % (path, ", ".join(sorted(extra))))

    def add(self, rec):
        if rec.name in self.records:
            raise GenError("%s: the record %s is made twice" % (rec.path, rec.name))
        self.records[rec.name] = rec

    def build(self, name, schema, header, path, top=False):
        self.check_keys(schema, path)
        kind = self.def_kind(schema)
        if kind is None:
            raise GenError("%s: a definition must be an object, a composition, a list or a text enumeration" % path)
        rec = Record(name, kind, header, schema.get("description"), path)
        self.add(rec)
        self.schemas[name] = schema
        if kind == "enum":
            values = schema["enum"]
            if not values or not all(isinstance(v, str) for v in values):
                raise GenError("%s: an enumeration holds texts only" % path)
            rec.values = list(values)
        elif kind == "list":
            items = schema.get("items")
            if items is None:
                raise GenError("%s: a list without items" % path)
            rec.elem, enum = self.item_type(items, name + "Items0", header, path + ".items",
                                            hoist_replace=top)
            if enum is not None:
                raise GenError("%s: a list record of an inline enumeration is not supported" % path)
        elif kind == "composed":
            own_parts = []
            for i, part in enumerate(schema["allOf"]):
                ppath = "%s.allOf[%d]" % (path, i)
                self.check_keys(part, ppath)
                if "$ref" in part:
                    dname, target = self.ref_target(part["$ref"], ppath)
                    if self.def_kind(target) not in ("plain", "composed"):
                        raise GenError("%s: a composition is made of objects only" % ppath)
                    rec.bases.append(self.def_names[dname])
                else:
                    if self.def_kind(part) != "plain":
                        raise GenError("%s: an inline part of a composition must be an object" % ppath)
                    own_parts.append((i, part, ppath))
            for i, part, ppath in own_parts:
                rec.fields += self.object_fields(part, "%sAO%d" % (name, i), header, ppath)
            rec.error_prefix = schema.get("x-error-prefix")
            self.check_field_names(rec)
        else:
            rec.fields = self.object_fields(schema, name, header, path)
            rec.error_prefix = schema.get("x-error-prefix")
            self.check_field_names(rec)
        self.headers[header].append(name)
        return rec

    def check_field_names(self, rec):
        seen = {}
        for f in rec.fields:
            n = f.name
            if n in seen:
                raise GenError("%s: the keys %r and %r both give the field %s; name one with x-cpp-name"
                               % (rec.path, seen[n], f.key, n))
            seen[n] = f.key
            if n in RESERVED_MEMBERS or n == rec.name or n in CPP_KEYWORDS:
                raise GenError("%s: the field name %s of %r cannot be used; name it with x-cpp-name"
                               % (rec.path, n, f.key))

    def object_fields(self, schema, owner, header, path):
        props = schema.get("properties") or {}
        required = schema.get("required") or []
        for r in required:
            if r not in props:
                raise GenError("%s: required %r is not a property" % (path, r))
        keys = sorted(props)
        order = schema.get("x-property-order")
        if order is not None:
            if sorted(order) != keys:
                raise GenError("%s: x-property-order must list every property once" % path)
            keys = list(order)
        fields = []
        for key in keys:
            fields.append(self.field(key, props[key], key in required, owner, header,
                                     "%s.properties.%s" % (path, key)))
        return fields

    def field(self, key, schema, required, owner, header, path):
        self.check_keys(schema, path)
        name = schema.get("x-cpp-name") or camel(key)
        inline_name = owner + camel(key)
        type_, enum = self.prop_type(schema, inline_name, header, path)
        f = Field(key, name, type_, schema.get("description"))
        f.required = required
        f.full_set = bool(schema.get("x-full-set"))
        if f.full_set and not (required and type_.kind == "list" and type_.elem.kind == "record"):
            raise GenError("%s: x-full-set needs a required list of records" % path)
        f.nullable = bool(schema.get("x-nullable"))
        f.always = schema.get("x-omitempty") is False
        f.has_default = "default" in schema
        if enum is not None:
            if type_.kind == "list":
                type_.enum = enum
            else:
                f.enum = enum
        if "minimum" in schema:
            if type_.kind not in ("int64", "int32") or not isinstance(schema["minimum"], int):
                raise GenError("%s: minimum is supported on integers only" % path)
            f.minimum = schema["minimum"]
        return f

    def prop_type(self, schema, inline_name, header, path):
        """The type of a property schema and its inline enumeration (or None)."""
        if "$ref" in schema:
            dname, target = self.ref_target(schema["$ref"], path)
            rname = self.def_names[dname]
            k = self.def_kind(target)
            if k == "enum":
                return Type("enum", rname), None
            if k == "list":
                return Type("listrec", rname), None
            if k in ("plain", "composed"):
                return Type("record", rname), None
            raise GenError("%s: %r is not a record" % (path, schema["$ref"]))
        t = schema.get("type")
        fmt = schema.get("format")
        enum = schema.get("enum")
        if enum is not None and t == "integer":
            if not all(isinstance(v, int) and not isinstance(v, bool) for v in enum):
                raise GenError("%s: an integer enumeration holds integers only" % path)
            if "minimum" in schema:
                raise GenError("%s: an enumeration beside a minimum is not supported" % path)
        elif enum is not None and t != "string":
            raise GenError("%s: enumerations of texts or integers only are supported" % path)
        elif enum is not None and not all(isinstance(v, str) for v in enum):
            raise GenError("%s: an enumeration holds texts only" % path)
        if t == "string":
            if fmt in (None, ""):
                return Type("string"), enum
            if fmt == "date-time":
                if enum is not None:
                    raise GenError("%s: an enumeration of date-times" % path)
                return Type("datetime"), None
            if fmt == "byte":
                if enum is not None:
                    raise GenError("%s: an enumeration of bytes" % path)
                return Type("bytes"), None
            raise GenError("%s: the text format %r is not supported" % (path, fmt))
        if t == "integer":
            if fmt in (None, "int64"):
                bits = 64
            elif fmt == "int32":
                bits = 32
            else:
                raise GenError("%s: the integer format %r is not supported" % (path, fmt))
            if enum is not None and not all(-2 ** (bits - 1) <= v < 2 ** (bits - 1) for v in enum):
                raise GenError("%s: an enumeration value does not fit int%d" % (path, bits))
            return Type("int%d" % bits), enum
        if t == "number":
            kinds = {None: "double", "double": "double", "float": "float", "int32": "int32", "int64": "int64"}
            if fmt not in kinds:
                raise GenError("%s: the number format %r is not supported" % (path, fmt))
            return Type(kinds[fmt]), None
        if t == "boolean":
            return Type("bool"), None
        if t == "array":
            items = schema.get("items")
            if items is None:
                raise GenError("%s: a list without items" % path)
            elem, item_enum = self.item_type(items, inline_name + "Items0", header, path + ".items")
            if item_enum is not None and elem.kind != "string":
                raise GenError("%s: an enumeration of list elements holds texts only" % path)
            if elem.kind == "list" and elem.validates():
                raise GenError("%s: a list of lists with rules is not supported" % path)
            return Type("list", elem=elem), item_enum
        if t in ("object", None):
            if schema.get("properties") or "allOf" in schema:
                self.build(inline_name, schema, header, path)
                self.hoisted[inline_name] = path
                return Type("record", inline_name), None
            ap = schema.get("additionalProperties")
            if isinstance(ap, dict) and ap:
                elem, item_enum = self.item_type(ap, inline_name + "Anon", header, path + ".additionalProperties")
                if item_enum is not None:
                    raise GenError("%s: a map of an inline enumeration is not supported" % path)
                return Type("map", elem=elem), None
            return Type("any"), None
        raise GenError("%s: the type %r is not supported" % (path, t))

    def item_type(self, items, inline_name, header, path, hoist_replace=False):
        self.check_keys(items, path)
        t, enum = self.prop_type(items, inline_name, header, path)
        if hoist_replace and t.kind == "record" and inline_name in self.hoisted:
            self.hoisted[inline_name] = path + "!replace"
        return t, enum


# ---------------------------------------------------------------- C++ output

HEADER_TOP = "// Generated by tools/apigen from the API document; do not edit.\n"


def topo_headers(model):
    """Header stems in an order where every header follows those it includes."""
    deps = {}
    for stem, names in model.headers.items():
        d = set()
        for n in names:
            for dep in model.records[n].deps():
                if model.records[dep].header != stem:
                    d.add(model.records[dep].header)
        deps[stem] = d
    order, state = [], {}

    def visit(s, trail):
        if state.get(s) == 2:
            return
        if state.get(s) == 1:
            raise GenError("records hold each other in a cycle: %s" % " -> ".join(trail + [s]))
        state[s] = 1
        for d in sorted(deps[s]):
            visit(d, trail + [s])
        state[s] = 2
        order.append(s)

    for s in sorted(deps):
        visit(s, [])
    return order, deps


def records_in_header_order(model, stem):
    """The records of one header, each after those it holds."""
    names = model.headers[stem]
    local = set(names)
    order, state = [], {}

    def visit(n, trail):
        if state.get(n) == 2:
            return
        if state.get(n) == 1:
            raise GenError("records hold each other in a cycle: %s" % " -> ".join(trail + [n]))
        state[n] = 1
        for d in sorted(model.records[n].deps() & local):
            visit(d, trail + [n])
        state[n] = 2
        order.append(n)

    for n in names:
        visit(n, [])
    return order


FORMATS_ARG = "const ::lib::records::Formats& formats = ::lib::records::Formats::Default()"
CTX_ARG = "const lib::Context& ctx"


def decl_enum(rec):
    n = rec.name
    L = comment(rec.description or n, "")
    L += [
        "class %s {" % n,
        " public:",
        "  %s() = default;" % n,
        "  %s(std::string value) : value_(std::move(value)) {}" % n,
        "  %s(std::string_view value) : value_(value) {}" % n,
        "  %s(const char* value) : value_(value) {}" % n,
        "",
        "  const std::string& str() const { return value_; }",
        "  std::string String() const { return value_; }",
        "  bool empty() const { return value_.empty(); }",
        "",
        "  // Succeeds when the value is one of the allowed values (compared exactly).",
        "  lib::Error Validate(%s) const;" % FORMATS_ARG,
        "  lib::Error ContextValidate(%s, %s) const { return {}; }" % (CTX_ARG, FORMATS_ARG),
        "  // A present-or-absent holder with a copy of the value.",
        "  std::optional<%s> Pointer() const { return *this; }" % n,
        "",
        "  void WriteJSON(::lib::records::JsonWriter& w) const;",
        "  lib::Error ReadJSON(const ::lib::records::JsonValue& v, const ::lib::records::FieldRef& where);",
        "  bool ReadTape(::lib::records::TapeReader& r);",
        "",
        "  friend bool operator==(const %s&, const %s&) = default;" % (n, n),
        "",
        " private:",
        "  std::string value_;",
        "};",
        "",
    ]
    seen = set()
    for v in rec.values:
        c = "k%s%s" % (n, camel(v))
        if c in seen:
            raise GenError("%s: two values give the constant %s" % (rec.path, c))
        seen.add(c)
        L.append("inline constexpr std::string_view %s = %s;" % (c, cpp_string(v)))
    L.append("")
    return L


def decl_fields(rec):
    L = []
    for f in rec.fields:
        L += comment(f.description, "  ")
        init = ""
        if not f.optional and f.type.kind in ("int64", "int32", "double", "float"):
            init = " = 0"
        elif not f.optional and f.type.kind == "bool":
            init = " = false"
        L.append("  %s %s%s;" % (f.cpp(), f.name, init))
    return L


def decl_record(rec):
    n = rec.name
    L = comment(rec.description or n, "")
    if rec.kind == "list":
        base = "std::vector<%s>" % rec.elem.element_cpp()
        L += [
            "struct %s : %s {" % (n, base),
            "  using %s::vector;" % base,
            "",
            "  lib::Error Validate(%s) const;" % FORMATS_ARG,
            "  lib::Error ContextValidate(%s, %s) const;" % (CTX_ARG, FORMATS_ARG),
            "",
            "  void WriteJSON(::lib::records::JsonWriter& w) const;",
            "  lib::Error ReadJSON(const ::lib::records::JsonValue& v, const ::lib::records::FieldRef& where);",
            "  bool ReadTape(::lib::records::TapeReader& r);",
            "};",
            "",
        ]
        return L
    bases = ""
    if rec.bases:
        bases = " : " + ", ".join(q(b) for b in rec.bases)
    L.append("struct %s%s {" % (n, bases))
    L += decl_fields(rec)
    if rec.fields:
        L.append("")
    L += [
        "  lib::Error Validate(%s) const;" % FORMATS_ARG,
        "  lib::Error ContextValidate(%s, %s) const;" % (CTX_ARG, FORMATS_ARG),
        "  // The JSON text; reading replaces the whole record, or nothing on failure.",
        "  lib::Result<std::string> MarshalBinary() const;",
        "  lib::Error UnmarshalBinary(std::string_view data);",
    ]
    if rec.kind == "composed":
        L += [
            "  // One flat object: the members of each part, then the own members.",
            "  lib::Result<std::string> MarshalJSON() const;",
            "  // Reads each part from the whole object in turn; the first failure is returned.",
            "  lib::Error UnmarshalJSON(std::string_view data);",
        ]
    L += [
        "",
        "  void WriteJSON(::lib::records::JsonWriter& w) const;",
        "  void WriteFields(::lib::records::JsonWriter& w) const;",
        "  lib::Error ReadJSON(const ::lib::records::JsonValue& v, const ::lib::records::FieldRef& where);",
        "  lib::Error ReadFields(const ::lib::records::JsonValue& obj);",
    ]
    if rec.kind == "composed":
        L.append("  lib::Error ReadOwnFields(const ::lib::records::JsonValue& obj);")
    # The same read straight from the body's tokens (see lib/records/tape.h).
    L.append("  bool ReadTape(::lib::records::TapeReader& r);")
    if rec.kind != "composed":
        L.append("  bool ReadTapeFields(::lib::records::TapeReader& r);")
    L += [
        "",
        "  bool operator==(const %s&) const = default;" % n,
        "};",
        "",
    ]
    return L


def gen_header(model, stem, deps):
    names = records_in_header_order(model, stem)
    uses_map = any(f.type.uses_map() for n in names for f in model.records[n].fields)
    L = [HEADER_TOP.rstrip("\n"), "#pragma once", ""]
    std = ["<cstdint>"] + (["<map>"] if uses_map else []) + ["<optional>", "<string>", "<string_view>", "<utility>", "<vector>"]
    L += ["#include %s" % s for s in std]
    L.append("")
    for d in sorted(deps):
        L.append('#include "%s/%s.h"' % (INCLUDE_PREFIX, d))
    if any(f.type.uses_bytes() for n in names for f in model.records[n].fields):
        L.append('#include "lib/records/bytes.h"')
    L.append('#include "lib/records/record.h"')
    L += ["", "namespace %s {" % NAMESPACE, ""]
    for n in names:
        rec = model.records[n]
        L += decl_enum(rec) if rec.kind == "enum" else decl_record(rec)
    L += ["}  // namespace %s" % NAMESPACE, ""]
    return "\n".join(L)


# Namespaces of the records that are not API records (inline records of the
# operations); every other record is in NAMESPACE.
RECORD_NS = {}


def q(rec_name):
    return "::%s::%s" % (RECORD_NS.get(rec_name, NAMESPACE), rec_name)


class Source:
    def __init__(self):
        self.tables = []   # namespace-scope lines (enumeration tables)
        self.body = []

    def table(self, name, values):
        self.tables.append("constexpr std::string_view %s[] = {%s};" % (
            name, ", ".join(cpp_string(v) for v in values)))

    def int_table(self, name, values):
        self.tables.append("constexpr int64_t %s[] = {%s};" % (name, ", ".join(
            # The lowest int64 has no literal of its own.
            "INT64_MIN" if v == -2 ** 63 else str(v) for v in values)))


def impl_enum(rec, src):
    n = rec.name
    table = "k%sEnum" % n
    src.table(table, rec.values)
    src.body += [
        "lib::Error %s::Validate(const rec::Formats& formats) const {" % n,
        '  return rec::CheckEnum("", value_, %s);' % table,
        "}",
        "",
        "void %s::WriteJSON(rec::JsonWriter& w) const { w.String(value_); }" % n,
        "",
        "lib::Error %s::ReadJSON(const rec::JsonValue& v, const rec::FieldRef& where) {" % n,
        "  if (v.is_null()) return {};",
        '  if (!v.is_string()) return rec::TypeError(v, where, "%s");' % n,
        "  value_ = v.string_value();",
        "  return {};",
        "}",
        "",
        "bool %s::ReadTape(rec::TapeReader& r) {" % n,
        "  if (r.TakeNull()) return true;",
        "  if (!r.At(rec::Tape::Kind::kString)) return false;",
        "  value_ = r.TakeText();",
        "  return true;",
        "}",
        "",
    ]


def field_check(f, rec):
    """Statements of a lambda returning the property's one error."""
    key = cpp_string(f.key)
    v = f.name
    val = "(*%s)" % v if f.optional else v
    L = []
    if f.required:
        L.append("if (!%s) return rec::Required(%s);" % (v, key))
        if f.full_set:
            # Elements, every one null: no set, not the empty one.
            L.append("if (!%s->empty() && std::none_of(%s->begin(), %s->end(), "
                     "[](const auto& e) { return e.has_value(); })) return rec::Required(%s);" % (v, v, v, key))
    elif f.optional:
        L.append("if (!%s) return {};" % v)
    else:
        L.append("if (rec::IsEmpty(%s)) return {};" % v)
    k = f.type.kind
    if f.enum is not None:
        L.append("return rec::CheckEnum(%s, %s, %s);" % (key, val, f.enum_table))
    elif f.minimum is not None:
        L.append("return rec::CheckMinimum(%s, %s, %d);" % (key, val, f.minimum))
    elif k in ("record", "listrec", "enum"):
        L.append("return rec::ValidateName(%s.Validate(formats), %s);" % (val, key))
    elif k == "datetime":
        L.append("return rec::CheckDateTime(%s, %s, formats);" % (key, val))
    elif k == "list":
        if f.type.enum is not None:
            L.append("return rec::CheckEnumElements(%s, %s, %s);" % (key, val, f.enum_table))
        elif f.type.elem.validates():
            L.append("return rec::ValidateElements(%s, %s, formats);" % (key, val))
        else:
            L.append("return {};")
    elif k == "map" and f.type.checks_entries():
        L.append("return rec::ValidateMapEntries(%s, %s, formats);" % (key, val))
    elif k == "map" and f.type.validates():
        L.append("return rec::ValidateMapValues(%s, %s, formats);" % (key, val))
    else:
        L.append("return {};")
    return L


def emit_checks(src, rec, checks, ctx):
    """Runs each check lambda and collects the errors into the composite."""
    prefix = rec.error_prefix
    for stmts in checks:
        src.body.append("  if (lib::Error err = [&]() -> lib::Error {")
        src.body += ["        " + s for s in stmts]
        src.body.append("      }())")
        if prefix:
            src.body.append("    res.push_back(rec::ValidateName(err, %s));" % cpp_string(prefix))
        else:
            src.body.append("    res.push_back(std::move(err));")


def impl_validate(rec, src):
    n = rec.name
    for f in rec.fields:
        if f.enum is not None or (f.type.kind == "list" and f.type.enum is not None):
            f.enum_table = "k%s%sEnum" % (n, f.name)
            if f.type.kind in ("int64", "int32"):
                src.int_table(f.enum_table, f.enum)
            else:
                src.table(f.enum_table, f.enum if f.enum is not None else f.type.enum)
    checks = [field_check(f, rec) for f in rec.fields if f.has_rules()]
    src.body.append("lib::Error %s::Validate(const rec::Formats& formats) const {" % n)
    if not checks and not rec.bases:
        src.body += ["  return {};", "}", ""]
    else:
        src.body.append("  std::vector<lib::Error> res;")
        for b in rec.bases:
            src.body.append("  if (lib::Error err = %s::Validate(formats)) res.push_back(std::move(err));" % q(b))
        emit_checks(src, rec, checks, False)
        src.body += ["  return rec::Collect(std::move(res));", "}", ""]

    cchecks = []
    for f in rec.fields:
        if not f.type.context_validates():
            continue
        key = cpp_string(f.key)
        k = f.type.kind
        if k == "list":
            cchecks.append(["if (!%s) return {};" % f.name,
                            "return rec::ContextValidateElements(%s, *%s, ctx, formats);" % (key, f.name)])
        elif k == "map":
            # A required map is held present-or-absent; absent has no entries.
            guard = ["if (!%s) return {};" % f.name] if f.optional else []
            v = "(*%s)" % f.name if f.optional else f.name
            cchecks.append(guard + ["return rec::ContextValidateMapValues(%s, %s, ctx, formats);" % (key, v)])
        else:
            cchecks.append(["return rec::ValidateName(rec::ContextValidateOne(%s, ctx, formats), %s);" % (f.name, key)])
    src.body.append("lib::Error %s::ContextValidate(const lib::Context& ctx, const rec::Formats& formats) const {" % n)
    if not cchecks and not rec.bases:
        src.body += ["  return {};", "}", ""]
    else:
        src.body.append("  std::vector<lib::Error> res;")
        for b in rec.bases:
            src.body.append("  if (lib::Error err = %s::ContextValidate(ctx, formats)) res.push_back(std::move(err));" % q(b))
        emit_checks(src, rec, cchecks, True)
        src.body += ["  return rec::Collect(std::move(res));", "}", ""]


def impl_write(rec, src):
    n = rec.name
    src.body.append("void %s::WriteFields(rec::JsonWriter& w) const {" % n)
    for b in rec.bases:
        src.body.append("  %s::WriteFields(w);" % q(b))
    for f in rec.fields:
        key = cpp_string(f.key)
        k = f.type.kind
        always = f.always or f.required or k == "list" or (k == "datetime" and not f.optional)
        if always:
            src.body.append("  w.Key(%s);" % key)
            src.body.append("  rec::Write(w, %s);" % f.name)
        elif f.optional:
            src.body.append("  if (%s) {" % f.name)
            src.body.append("    w.Key(%s);" % key)
            src.body.append("    rec::Write(w, *%s);" % f.name)
            src.body.append("  }")
        else:
            src.body.append("  if (!rec::IsEmpty(%s)) {" % f.name)
            src.body.append("    w.Key(%s);" % key)
            src.body.append("    rec::Write(w, %s);" % f.name)
            src.body.append("  }")
    src.body += ["}", ""]
    src.body += [
        "void %s::WriteJSON(rec::JsonWriter& w) const {" % n,
        "  w.BeginObject();",
        "  WriteFields(w);",
        "  w.EndObject();",
        "}",
        "",
    ]


def read_loop(rec, src, fn):
    n = rec.name
    src.body.append("lib::Error %s::%s(const rec::JsonValue& obj) {" % (n, fn))
    if not rec.fields:
        src.body += ["  return {};", "}", ""]
        return
    src.body.append("  for (const auto& [key, value] : obj.object()) {")
    for i, f in enumerate(rec.fields):
        kw = "if" if i == 0 else "} else if"
        src.body.append("    %s (key == %s) {" % (kw, cpp_string(f.key)))
        src.body.append("      if (lib::Error err = rec::Read(value, %s, {%s, %s})) return err;"
                        % (f.name, cpp_string(n), cpp_string(f.key)))
    src.body += ["    }", "  }", "  return {};", "}", ""]


def tape_loop(rec, src):
    """ReadTapeFields: the members in the order sent, each field once."""
    n = rec.name
    src.body.append("bool %s::ReadTapeFields(rec::TapeReader& r) {" % n)
    if not rec.fields:
        src.body += ["  r.Skip();", "  return true;", "}", ""]
        return
    src.body += [
        "  uint64_t seen[%d] = {};" % ((len(rec.fields) + 63) // 64),
        "  for (size_t n = r.Enter(); n > 0; --n) {",
        "    std::string_view key = r.TakeText();",
    ]
    for i, f in enumerate(rec.fields):
        kw = "if" if i == 0 else "} else if"
        src.body.append("    %s (key == %s) {" % (kw, cpp_string(f.key)))
        src.body.append("      if (!rec::FirstTime(seen, %d) || !rec::Read(r, %s)) return false;" % (i, f.name))
    src.body += ["    } else {", "      r.Skip();", "    }", "  }", "  return true;", "}", ""]


def impl_tape(rec, src):
    n = rec.name
    if rec.kind == "composed":
        # Each part reads the whole object: through the tree.
        src.body += [
            "bool %s::ReadTape(rec::TapeReader& r) { return rec::ReadThroughTree(r, *this); }" % n,
            "",
        ]
        return
    src.body += [
        "bool %s::ReadTape(rec::TapeReader& r) {" % n,
        "  if (r.TakeNull()) return true;",
        "  if (!r.At(rec::Tape::Kind::kObject)) return false;",
        "  return ReadTapeFields(r);",
        "}",
        "",
    ]
    tape_loop(rec, src)


def impl_read(rec, src):
    n = rec.name
    if rec.kind == "composed":
        src.body.append("lib::Error %s::ReadFields(const rec::JsonValue& obj) {" % n)
        for b in rec.bases:
            src.body += [
                "  {",
                "    %s part;" % q(b),
                "    if (lib::Error err = part.ReadFields(obj)) return err;",
                "    static_cast<%s&>(*this) = std::move(part);" % q(b),
                "  }",
            ]
        if rec.fields:
            src.body += [
                "  %s own;" % n,
                "  if (lib::Error err = own.ReadOwnFields(obj)) return err;",
            ]
            for f in rec.fields:
                src.body.append("  %s = std::move(own.%s);" % (f.name, f.name))
        src.body += ["  return {};", "}", ""]
        read_loop(rec, src, "ReadOwnFields")
    else:
        read_loop(rec, src, "ReadFields")
    src.body += [
        "lib::Error %s::ReadJSON(const rec::JsonValue& v, const rec::FieldRef& where) {" % n,
        "  if (v.is_null()) return {};",
        '  if (!v.is_object()) return rec::TypeError(v, where, "%s");' % n,
        "  return ReadFields(v);",
        "}",
        "",
        "lib::Result<std::string> %s::MarshalBinary() const { return rec::Marshal(*this); }" % n,
        "",
        "lib::Error %s::UnmarshalBinary(std::string_view data) { return rec::Unmarshal(data, *this); }" % n,
        "",
    ]
    impl_tape(rec, src)
    if rec.kind == "composed":
        src.body += [
            "lib::Result<std::string> %s::MarshalJSON() const { return rec::Marshal(*this); }" % n,
            "",
            "lib::Error %s::UnmarshalJSON(std::string_view data) { return rec::UnmarshalInto(data, *this); }" % n,
            "",
        ]


def impl_list(rec, src):
    n = rec.name
    base = "std::vector<%s>" % rec.elem.element_cpp()
    body = src.body
    body.append("lib::Error %s::Validate(const rec::Formats& formats) const {" % n)
    if rec.elem.validates():
        body.append('  return rec::ValidateElements("", static_cast<const %s&>(*this), formats);' % base)
    else:
        body.append("  return {};")
    body += ["}", ""]
    body.append("lib::Error %s::ContextValidate(const lib::Context& ctx, const rec::Formats& formats) const {" % n)
    if rec.elem.kind in ("record", "listrec"):
        body.append('  return rec::ContextValidateElements("", static_cast<const %s&>(*this), ctx, formats);' % base)
    else:
        body.append("  return {};")
    body += ["}", ""]
    body += [
        "void %s::WriteJSON(rec::JsonWriter& w) const { rec::Write(w, static_cast<const %s&>(*this)); }" % (n, base),
        "",
        "lib::Error %s::ReadJSON(const rec::JsonValue& v, const rec::FieldRef& where) {" % n,
        "  if (!v.is_null() && !v.is_array()) return rec::TypeError(v, where, \"%s\");" % n,
        "  return rec::Read(v, static_cast<%s&>(*this), where);" % base,
        "}",
        "",
        "bool %s::ReadTape(rec::TapeReader& r) { return rec::Read(r, static_cast<%s&>(*this)); }" % (n, base),
        "",
    ]


def gen_source(model, stems):
    src = Source()
    includes = set()
    for stem in stems:
        includes.add(stem)
        for n in records_in_header_order(model, stem):
            rec = model.records[n]
            src.body.append("// ---- %s" % n)
            src.body.append("")
            if rec.kind == "enum":
                impl_enum(rec, src)
            elif rec.kind == "list":
                impl_list(rec, src)
            else:
                impl_validate(rec, src)
                impl_write(rec, src)
                impl_read(rec, src)
    L = [HEADER_TOP.rstrip("\n")]
    if any("std::none_of" in line for line in src.body):
        L += ["#include <algorithm>", ""]
    for stem in sorted(includes):
        L.append('#include "%s/%s.h"' % (INCLUDE_PREFIX, stem))
    L += ['#include "lib/records/codec.h"', "", "namespace %s {" % NAMESPACE, "",
          "namespace rec = ::lib::records;", ""]
    if src.tables:
        L += ["namespace {", ""] + src.tables + ["", "}  // namespace", ""]
    L += src.body
    L += ["}  // namespace %s" % NAMESPACE, ""]
    return "\n".join(L)


def chunk_of(name, chunks):
    return zlib.crc32(name.encode()) % chunks


def models_files(doc, chunks):
    model = Model(doc)
    order, deps = topo_headers(model)
    files = {}
    for stem in order:
        files[stem + ".h"] = gen_header(model, stem, deps[stem])
    umbrella = [HEADER_TOP.rstrip("\n"), "// Every API record.", "#pragma once", ""]
    umbrella += ['#include "%s/%s.h"' % (INCLUDE_PREFIX, s) for s in sorted(order)]
    files["models.h"] = "\n".join(umbrella) + "\n"
    groups = [[] for _ in range(chunks)]
    for stem in sorted(order):
        groups[chunk_of(stem, chunks)].append(stem)
    for i, stems in enumerate(groups):
        files["models_%d.cc" % i] = gen_source(model, stems)
    return files


# ---------------------------------------------------------------- operations

OPS_NAMESPACE = "spec::restapi::operations"
OPS_INCLUDE_PREFIX = "internal/spec/restapi/operations"
METHODS = ("get", "put", "post", "delete", "patch", "head", "options")
# The groups whose parameter records order their fields by field name; the
# binding order (by declared name) must be the same there.
FIELD_ORDER_GROUPS = {"user_radidi", "keyvane", "system", "test", "dorvik", "zelvo_core"}
# The answers an operation writes itself; the others come from the error path.
RESPONDERS = {"200": "OK", "400": "BadRequest", "500": "InternalServerError"}
PARAM_KEYS = {"name", "in", "type", "format", "required", "enum", "default", "items",
              "collectionFormat", "schema", "description", "x-cpp-name", "allowEmptyValue"}
OP_KEYS = {"tags", "operationId", "parameters", "responses", "consumes", "produces", "schemes", "summary",
           "description", "x-scope", "deprecated"}
RESERVED_PARAMS = {"HTTPRequest", "BindRequest"}


def resolve(doc, node, section, path):
    """A parameter or response, following a reference to the document's own section."""
    if not isinstance(node, dict) or "$ref" not in node:
        return node
    prefix = "#/%s/" % section
    ref = node["$ref"]
    if not isinstance(ref, str) or not ref.startswith(prefix) or ref[len(prefix):] not in (doc.get(section) or {}):
        raise GenError("%s: %r names nothing in %s" % (path, ref, section))
    return doc[section][ref[len(prefix):]]


def lower_camel(name):
    ws = words(name)
    if not ws:
        raise GenError("no name can be made of %r" % name)
    return ws[0].lower() + "".join(w[0].upper() + w[1:] for w in ws[1:])


def group_of(tag):
    return tag.lower().replace(" ", "_")


class Param:
    def __init__(self, spec, op):
        self.spec = spec
        self.name = spec.get("name")
        self.loc = spec.get("in")
        self.path = "%s.parameters.%s" % (op.path, self.name)
        if not isinstance(self.name, str) or not self.name:
            raise GenError("%s: a parameter without a name" % op.path)
        for k in spec:
            if k not in PARAM_KEYS and not k.startswith("x-"):
                raise GenError("%s: %r is not supported by the binder generator" % (self.path, k))
        self.field = spec.get("x-cpp-name") or camel(self.name)
        if self.field in RESERVED_PARAMS:
            raise GenError("%s: the field name %s cannot be used; name it with x-cpp-name" % (self.path, self.field))
        self.required = bool(spec.get("required")) or self.loc == "path"
        self.enum = spec.get("enum")
        self.type = spec.get("type")
        self.fmt = spec.get("format")
        self.default = spec.get("default")
        self.items = spec.get("items")
        self.collection = spec.get("collectionFormat", "csv")
        self.body_type = None     # a Type for body parameters
        self.body_kind = None     # record, text, any, simple, list
        self.kind = None          # text, int64, flag, list, multi, file
        self.enum_table = None
        self.items_enum_table = None
        if self.loc == "body":
            return
        if self.loc not in ("path", "query", "header", "formData"):
            raise GenError("%s: parameters in %r are not supported" % (self.path, self.loc))
        if self.enum is not None and (self.type != "string" or not all(isinstance(v, str) for v in self.enum)):
            raise GenError("%s: enumerations of texts only are supported" % self.path)
        t = self.type
        if t == "string" and self.fmt in (None, ""):
            self.kind = "text"
        elif t == "integer" and self.fmt in (None, "int64", "int32"):
            self.kind = "int64"
        elif t == "boolean" and self.loc != "path":
            self.kind = "flag"
        elif t == "array" and self.loc in ("query", "header", "formData"):
            it = self.items or {}
            if it.get("type") != "string" or set(it) - {"type", "enum"}:
                raise GenError("%s: only lists of texts are supported" % self.path)
            if self.collection == "multi":
                self.kind = "multi"
            elif self.collection == "csv":
                self.kind = "list"
            else:
                raise GenError("%s: the collection format %r is not supported" % (self.path, self.collection))
        elif t == "file" and self.loc == "formData":
            self.kind = "file"
        else:
            raise GenError("%s: a %s parameter of type %r is not supported" % (self.path, self.loc, t))
        if self.default is not None and self.kind not in ("text", "int64", "flag"):
            raise GenError("%s: a default is supported on texts, integers and flags only" % self.path)

    @property
    def place(self):
        return {"formData": "formData"}.get(self.loc, self.loc)

    def cpp(self):
        k = self.kind
        if self.loc == "body":
            t = self.body_type.cpp()
            if self.body_kind in ("text", "simple", "listrec"):
                return t
            return "std::optional<%s>" % t
        if k == "file":
            return "::spec::runtime::FormFilePtr"
        if k in ("list", "multi"):
            return "std::vector<std::string>"
        if self.loc == "path":
            return "int64_t" if k == "int64" else "std::string"
        if self.required and self.default is None and k != "flag":
            return "int64_t" if k == "int64" else "std::string"
        return "std::optional<%s>" % {"text": "std::string", "int64": "int64_t", "flag": "bool"}[k]

    def init(self):
        if self.default is not None:
            if self.kind == "flag":
                return " = %s" % ("true" if self.default is True else "false")
            if self.kind == "int64":
                return " = int64_t{%d}" % int(self.default)
            return " = std::string(%s)" % cpp_string(str(self.default))
        c = self.cpp()
        if c in ("int64_t",):
            return " = 0"
        if c == "bool":
            return " = false"
        return ""

    def optional(self):
        return self.cpp().startswith("std::optional")


class Responder:
    def __init__(self, status, suffix, type_, description):
        self.status = int(status)
        self.suffix = suffix
        self.type = type_          # None: no payload
        self.description = description

    def payload_cpp(self):
        if self.type is None:
            return None
        if self.type.kind == "string":
            return "std::string"
        return self.type.cpp()


class Operation:
    def __init__(self, model, method, path_key, item, spec):
        self.method = method.upper()
        self.path_key = path_key
        self.path = "paths.%s.%s" % (path_key, method)
        for k in spec:
            if k not in OP_KEYS and not k.startswith("x-"):
                raise GenError("%s: %r is not supported by the binder generator" % (self.path, k))
        op_id = spec.get("operationId")
        if not isinstance(op_id, str) or not op_id:
            raise GenError("%s: an operation without an operationId" % self.path)
        tags = spec.get("tags") or []
        if len(tags) != 1:
            raise GenError("%s: an operation needs exactly one tag" % self.path)
        self.op_id = op_id
        self.name = camel(op_id)
        self.tag = tags[0]
        self.group = group_of(self.tag)
        if not re.fullmatch(r"[a-z][a-z0-9_]*", self.group):
            raise GenError("%s: the tag %r gives no usable group name" % (self.path, self.tag))
        self.summary = spec.get("summary") or spec.get("description")
        self.consumes = list(spec.get("consumes") or model.doc.get("consumes") or [])
        self.produces = list(spec.get("produces") or model.doc.get("produces") or [])
        raw = [resolve(model.doc, p, "parameters", self.path) for p in item.get("parameters") or []]
        own = [resolve(model.doc, p, "parameters", self.path) for p in spec.get("parameters") or []]
        names = {(p.get("name"), p.get("in")) for p in own}
        raw = [p for p in raw if (p.get("name"), p.get("in")) not in names] + list(own)
        self.params = [Param(p, self) for p in raw]
        # Binding order: ascending byte order of the declared names.
        self.params.sort(key=lambda p: p.name.encode())
        seen = {}
        for p in self.params:
            if p.field in seen:
                raise GenError("%s: the parameters %r and %r both give the field %s"
                               % (self.path, seen[p.field], p.name, p.field))
            seen[p.field] = p.name
        if self.group in FIELD_ORDER_GROUPS:
            by_field = sorted(self.params, key=lambda p: p.field.encode())
            if [p.name for p in by_field] != [p.name for p in self.params]:
                raise GenError("%s: the binding order (%s) differs from the field order (%s)"
                               % (self.path, ", ".join(p.name for p in self.params),
                                  ", ".join(p.field for p in by_field)))
        bodies = [p for p in self.params if p.loc == "body"]
        if len(bodies) > 1:
            raise GenError("%s: more than one body parameter" % self.path)
        if bodies and any(p.loc == "formData" for p in self.params):
            raise GenError("%s: a body and form parameters together" % self.path)
        self.has_form = any(p.loc == "formData" for p in self.params)
        self.inline = []           # names of the inline records this operation makes
        self.header = "ops:" + self.group
        model.headers.setdefault(self.header, [])
        for p in bodies:
            self.body_param(model, p)
        self.responders_of = spec.get("x-responders-of")
        if self.responders_of is not None and (not isinstance(self.responders_of, str) or not self.responders_of):
            raise GenError("%s: x-responders-of must name an operationId" % self.path)
        self.responder_group = spec.get("x-responder-group")
        if self.responder_group is not None:
            if not isinstance(self.responder_group, str) or not self.responder_group:
                raise GenError("%s: x-responder-group must name a group" % self.path)
            if self.responders_of is not None:
                raise GenError("%s: x-responders-of and x-responder-group together" % self.path)
        self.responders = []
        for status, resp in sorted((spec.get("responses") or {}).items()):
            resp = resolve(model.doc, resp, "responses", self.path)
            suffix = RESPONDERS.get(str(status))
            skip = resp.get("x-no-responder") if isinstance(resp, dict) else None
            if skip is not None:
                if not isinstance(skip, bool):
                    raise GenError("%s.responses.%s: x-no-responder must be true or false" % (self.path, status))
                if suffix is None or str(status) == "200":
                    raise GenError("%s.responses.%s: x-no-responder names no error responder to leave out"
                                   % (self.path, status))
            if suffix is None or skip or self.responders_of is not None:
                continue
            schema = resp.get("schema") if isinstance(resp, dict) else None
            type_ = None
            if schema is not None:
                if self.responder_group is not None and "$ref" not in schema and (
                        schema.get("properties") or "allOf" in schema):
                    raise GenError("%s.responses.%s: an inline answer record cannot be written in another group"
                                   % (self.path, status))
                type_ = self.schema_type(model, schema, self.name + suffix + "Body",
                                         lower_camel(op_id) + suffix,
                                         "%s.responses.%s.schema" % (self.path, status))
            self.responders.append(Responder(status, suffix, type_, (resp or {}).get("description")))

    @property
    def responders_in(self):
        """The group whose namespace holds this operation's responders."""
        return self.responder_group or self.group

    def schema_type(self, model, schema, inline_name, prefix, path):
        if not isinstance(schema, dict):
            raise GenError("%s: not a schema object" % path)
        inline = "$ref" not in schema and (schema.get("properties") or "allOf" in schema)
        if inline:
            schema = dict(schema)
            schema.setdefault("x-error-prefix", prefix)
        before = set(model.records)
        t, enum = model.prop_type(schema, inline_name, self.header, path)
        if enum is not None:
            raise GenError("%s: an enumerated body is not supported" % path)
        made = [n for n in model.records if n not in before]
        for n in made:
            RECORD_NS[n] = "%s::%s" % (OPS_NAMESPACE, self.group)
        self.inline += made
        if inline:
            # The body itself stays inline in the flat copy; its inner objects get names.
            model.hoisted.pop(inline_name, None)
        return t

    def body_param(self, model, p):
        schema = p.spec.get("schema")
        if schema is None:
            raise GenError("%s: a body parameter without a schema" % p.path)
        p.body_name = lower_camel(p.name)
        t = self.schema_type(model, schema, self.name + "Body", p.body_name, p.path + ".schema")
        p.body_type = t
        if t.kind in ("record", "enum"):
            p.body_kind = "record"
        elif t.kind == "listrec":
            p.body_kind = "listrec"
        elif t.kind == "string":
            p.body_kind = "text"
        elif t.kind == "any":
            p.body_kind = "any"
        elif t.kind in ("int64", "int32", "bool", "double", "float"):
            if t.kind != "int64":
                raise GenError("%s: a bare body of type %s is not supported" % (p.path, t.kind))
            p.body_kind = "simple"
        elif t.kind in ("list", "map"):
            p.body_kind = "list"
        else:
            raise GenError("%s: a body of kind %s is not supported" % (p.path, t.kind))

    def responder_models(self):
        out = set()
        for r in self.responders:
            if r.type is not None:
                out |= r.type.records()
        return {n for n in out if n not in RECORD_NS}

    def models_used(self, model):
        out = set()
        for p in self.params:
            if p.body_type is not None:
                out |= p.body_type.records()
        for r in self.responders:
            if r.type is not None and self.responder_group is None:
                out |= r.type.records()
        for n in self.inline:
            out |= model.records[n].deps()
        return {n for n in out if n not in RECORD_NS}


def load_operations(model):
    paths = model.doc.get("paths") or {}
    if not isinstance(paths, dict):
        raise GenError("paths: not an object")
    ops = []
    seen = {}
    for path_key in sorted(paths):
        item = paths[path_key]
        for method in METHODS:
            if method not in item:
                continue
            op = Operation(model, method, path_key, item, item[method])
            key = (op.group, op.name)
            if key in seen:
                raise GenError("%s: the operation %s.%s is also %s" % (op.path, op.group, op.name, seen[key]))
            seen[key] = op.path
            ops.append(op)
    by_id = {op.op_id: op for op in ops}
    groups = {op.group for op in ops}
    for op in ops:
        if op.responders_of is not None:
            other = by_id.get(op.responders_of)
            if other is None or other is op:
                raise GenError("%s: x-responders-of %r names no other operation" % (op.path, op.responders_of))
            if other.responders_of is not None:
                raise GenError("%s: x-responders-of %r names an operation without responders of its own"
                               % (op.path, op.responders_of))
        if op.responder_group is not None and (op.responder_group not in groups or op.responder_group == op.group):
            raise GenError("%s: x-responder-group %r names no other group" % (op.path, op.responder_group))
    names = {}
    for op in ops:
        taken = [(op.group, op.name + k) for k in ("", "Params", "Handler", "HandlerFunc")]
        taken += [(op.responders_in, op.name + r.suffix) for r in op.responders]
        for key in taken:
            if key in names:
                raise GenError("%s: %s::%s is also made by %s" % (op.path, key[0], key[1], names[key]))
            names[key] = op.path
    return ops


HTTP_NS = "::server::http"
RT = "::spec::runtime"
REC = "::lib::records"


def decl_operation(op):
    n = op.name
    L = ["// ---- %s: %s %s" % (n, op.method, op.path_key), ""]
    L += comment(op.summary, "")
    # Parameter record.
    L.append("struct %sParams {" % n)
    L.append("  // The request being served; never serialised.")
    L.append("  %s::Request* HTTPRequest = nullptr;" % HTTP_NS)
    for p in op.params:
        desc = p.spec.get("description")
        L += comment(desc, "  ")
        L.append("  // %s %s%s" % (p.loc, cpp_string(p.name), ", required" if p.required else ""))
        L.append("  %s %s%s;" % (p.cpp(), p.field, p.init()))
    L += [
        "",
        "  // Fills the record from the request: no error, or one composite error",
        "  // of every parameter's failure in binding order.",
        "  lib::Error BindRequest(%s::RequestBinder& b);" % RT,
    ]
    steps = [p for p in op.params if p.loc not in ("body",) and p.kind != "file"]
    if steps:
        L += ["", " private:"]
        for p in steps:
            L.append("  lib::Error bind%s(const std::vector<std::string>& rawData, bool hasKey, const %s::Formats& formats);"
                     % (p.field, REC))
            if p.enum is not None or (p.items or {}).get("enum") is not None:
                L.append("  lib::Error validate%s(const %s::Formats& formats) const;" % (p.field, REC))
    L += ["};", ""]
    if op.responder_group is None:
        L += decl_responders(op)
    # Handler, function adapter and operation object: the runtime's templates.
    L += [
        "using %sHandler = rt::HandlerOf<%sParams>;" % (n, n),
        "using %sHandlerFunc = rt::HandlerFuncOf<%sParams>;" % (n, n),
        "using %s = rt::Operation<%sParams>;" % (n, n),
        "",
    ]
    return L


def decl_responders(op):
    n = op.name
    L = []
    for r in op.responders:
        rn = n + r.suffix
        L += comment(r.description, "")
        L.append("class %s final : public %s::Responder {" % (rn, RT))
        L.append(" public:")
        L.append("  static constexpr int kStatus = %d;" % r.status)
        pc = r.payload_cpp()
        if pc is not None:
            held = pc if pc == "std::string" else "std::optional<%s>" % pc
            L += [
                "  %s Payload;" % held,
                "",
                "  %s& WithPayload(%s payload) {" % (rn, pc),
                "    Payload = std::move(payload);",
                "    return *this;",
                "  }",
                "  void SetPayload(%s payload) { Payload = std::move(payload); }" % pc,
            ]
        L.append("  void WriteResponse(%s::ResponseWriter& w, const %s::Producer& producer) override;" % (HTTP_NS, REC))
        L += ["};", ""]
    return L


def gen_ops_header(model, group, ops, models_prefix, foreign=()):
    """foreign: operations of other groups whose responders this group holds."""
    L = [HEADER_TOP.rstrip("\n"), "// The operations of the group %s." % group, "#pragma once", ""]
    uses_map = any(f.type.uses_map() for op in ops for n in op.inline for f in model.records[n].fields)
    std = ["<cstdint>"] + (["<map>"] if uses_map else []) + [
        "<memory>", "<optional>", "<string>", "<string_view>", "<utility>", "<vector>"]
    L += ["#include %s" % s for s in std]
    L.append("")
    used = set()
    for op in ops:
        used |= op.models_used(model)
    for op in foreign:
        used |= op.responder_models()
    for stem in sorted({model.records[n].header for n in used}):
        L.append('#include "%s/%s.h"' % (models_prefix, stem))
    L += ['#include "internal/spec/runtime/operation.h"', '#include "lib/records/record.h"',
          "", "namespace %s::%s {" % (OPS_NAMESPACE, group), "", "namespace rt = ::spec::runtime;", ""]
    header = "ops:" + group
    for n in records_in_header_order(model, header):
        L += decl_record(model.records[n])
    for op in ops:
        L += decl_operation(op)
    for op in foreign:
        L += ["// ---- the responders of %s.%s" % (op.group, op.name), ""]
        L += decl_responders(op)
    L += ["}  // namespace %s::%s" % (OPS_NAMESPACE, group), ""]
    return "\n".join(L)


def bind_step(op, p, src):
    """The definition of bind<Field> (and validate<Field>)."""
    n = op.name
    name = cpp_string(p.name)
    loc = cpp_string(p.place)
    f = p.field
    has_enum = p.enum is not None
    item_enum = (p.items or {}).get("enum")
    B = ["lib::Error %sParams::bind%s(const std::vector<std::string>& rawData, bool hasKey, const rec::Formats& formats) {"
         % (n, f)]
    val = "*%s" % f if p.optional() else f
    if p.loc == "path":
        if p.kind == "int64":
            B.append("  return rt::BindPathInt64(%s, rawData.empty() ? std::string() : rawData.back(), %s);" % (name, f))
        else:
            B.append("  if (!rawData.empty()) %s = rawData.back();" % f)
            B.append("  return %s;" % ("validate%s(formats)" % f if has_enum else "{}"))
    elif p.kind == "text":
        if p.optional():
            B.append("  rt::BindText(rawData, %s);" % f)
            if has_enum:
                B.append("  if (!%s) return {};" % f)
        else:
            B.append("  if (lib::Error err = rt::BindRequiredText(%s, %s, rawData, hasKey, %s)) return err;" % (name, loc, f))
        B.append("  return %s;" % ("validate%s(formats)" % f if has_enum else "{}"))
    elif p.kind == "int64":
        if p.optional():
            B.append("  return rt::BindInt64(%s, %s, rawData, %s);" % (name, loc, f))
        else:
            B.append("  return rt::BindRequiredInt64(%s, %s, rawData, hasKey, %s);" % (name, loc, f))
    elif p.kind == "flag":
        # A flag never fails, whatever the document says of it.
        B.append("  rt::BindFlag(rawData, %s);" % f)
        B.append("  return {};")
    elif p.kind == "list":
        B.append("  if (lib::Error err = rt::BindCommaList(%s, %s, rawData, hasKey, %s, %s)) return err;"
                 % (name, loc, "true" if p.required else "false", f))
        B.append("  return %s;" % ("validate%s(formats)" % f if item_enum is not None else "{}"))
    elif p.kind == "multi":
        B.append("  rt::BindMultiList(rawData, %s);" % f)
        B.append("  return %s;" % ("validate%s(formats)" % f if item_enum is not None else "{}"))
    B += ["}", ""]
    if has_enum:
        p.enum_table = "k%s%sEnum" % (n, f)
        src.table(p.enum_table, p.enum)
        B += ["lib::Error %sParams::validate%s(const rec::Formats& formats) const {" % (n, f),
              "  return rt::CheckEnumValue(%s, %s, %s, %s);" % (name, loc, val, p.enum_table), "}", ""]
    elif item_enum is not None:
        p.items_enum_table = "k%s%sItemsEnum" % (n, f)
        src.table(p.items_enum_table, item_enum)
        B += ["lib::Error %sParams::validate%s(const rec::Formats& formats) const {" % (n, f),
              "  return rt::CheckEnumItems(%s, %s, %s, %s);" % (name, loc, f, p.items_enum_table), "}", ""]
    return B


def raw_values(p):
    """Expression of the raw values and of whether the name occurred."""
    name = cpp_string(p.name)
    if p.loc == "path":
        return "{b.PathParam(%s)}" % name, "true"
    if p.loc == "query":
        return "b.QueryValues(%s)" % name, "b.HasQuery(%s)" % name
    if p.loc == "header":
        return None, None
    return "b.FormValues(%s)" % name, "b.HasFormValue(%s)" % name


def impl_operation(model, op, src):
    n = op.name
    B = src.body
    B += ["// ---- %s" % n, ""]
    for rn in records_in_header_order(model, op.header):
        if rn in op.inline:
            rec = model.records[rn]
            impl_validate(rec, src)
            impl_write(rec, src)
            impl_read(rec, src)
    B.append("lib::Error %sParams::BindRequest(rt::RequestBinder& b) {" % n)
    B.append("  HTTPRequest = &b.request();")
    if op.params:
        # Body and file parameters bind without the formats.
        if any(p.loc != "body" and p.kind != "file" for p in op.params):
            B.append("  const rec::Formats& formats = b.formats();")
        B.append("  std::vector<lib::Error> res;")
    if op.has_form:
        B.append("  // A form that cannot be read is answered as it is.")
        B.append("  if (lib::Error err = b.ParseForm()) return err;")
    for p in op.params:
        if p.loc == "body":
            B.append("  rt::BindBody<%s>(b, %s, %s, %s, res%s);" % (
                p.body_type.cpp(), cpp_string(p.body_name), "true" if p.required else "false", p.field,
                ", true" if p.spec.get("x-full-set") else ""))
        elif p.kind == "file":
            B.append("  if (lib::Error err = rt::BindFormFile(b, %s, %s, %s)) res.push_back(std::move(err));"
                     % (cpp_string(lower_camel(p.name)), cpp_string(p.name), p.field))
        elif p.loc == "header":
            B += ["  {",
                  "    std::vector<std::string> raw = b.HeaderValues(%s);" % cpp_string(p.name),
                  "    bool has = !raw.empty();",
                  "    if (lib::Error err = bind%s(std::move(raw), has, formats)) res.push_back(std::move(err));" % p.field,
                  "  }"]
        else:
            raw, has = raw_values(p)
            B.append("  if (lib::Error err = bind%s(%s, %s, formats)) res.push_back(std::move(err));" % (p.field, raw, has))
    if op.params:
        B.append("  return rec::Collect(std::move(res));")
    else:
        B.append("  return {};")
    B += ["}", ""]
    for p in op.params:
        if p.loc != "body" and p.kind != "file":
            B += bind_step(op, p, src)
    if op.responder_group is None:
        impl_responders(op, src)


def impl_responders(op, src):
    n = op.name
    B = src.body
    for r in op.responders:
        rn = n + r.suffix
        B.append("void %s::WriteResponse(%s::ResponseWriter& w, const rec::Producer& producer) {" % (rn, HTTP_NS))
        pc = r.payload_cpp()
        if pc is None:
            B.append("  rt::WriteNoContent(w, kStatus);")
        elif pc == "std::string":
            B.append("  rt::WritePayload(w, kStatus, producer, rt::TextPayload(Payload));")
        else:
            B += ["  if (!Payload) {", "    rt::WriteStatus(w, kStatus);", "    return;", "  }",
                  "  rt::WritePayload(w, kStatus, producer, rt::PayloadOf(*Payload));"]
        B += ["}", ""]


def gen_ops_source(model, ops, prefix):
    by_group = {}
    foreign = {}
    for op in ops:
        by_group.setdefault(op.group, []).append(op)
        if op.responder_group is not None:
            foreign.setdefault(op.responder_group, []).append(op)
            by_group.setdefault(op.responder_group, [])
    L = [HEADER_TOP.rstrip("\n")]
    for g in sorted(by_group):
        L.append('#include "%s/%s/%s.h"' % (prefix, g, g))
    L += ['#include "internal/spec/runtime/binder.h"', '#include "lib/records/codec.h"', ""]
    for g in sorted(by_group):
        src = Source()
        for op in by_group[g]:
            impl_operation(model, op, src)
        for op in foreign.get(g, []):
            src.body += ["// ---- the responders of %s.%s" % (op.group, op.name), ""]
            impl_responders(op, src)
        L += ["namespace %s::%s {" % (OPS_NAMESPACE, g), "", "namespace rt = ::spec::runtime;",
              "namespace rec = ::lib::records;", ""]
        if src.tables:
            L += ["namespace {", ""] + src.tables + ["", "}  // namespace", ""]
        L += src.body
        L += ["}  // namespace %s::%s" % (OPS_NAMESPACE, g), ""]
    return "\n".join(L)


def operations_files(doc, chunks, models_prefix):
    model = Model(doc)
    ops = load_operations(model)
    files = {}
    groups = {}
    for op in ops:
        groups.setdefault(op.group, []).append(op)
    for g, gops in sorted(groups.items()):
        foreign = [op for op in ops if op.responder_group == g]
        files["%s/%s.h" % (g, g)] = gen_ops_header(model, g, gops, models_prefix, foreign)
    umbrella = [HEADER_TOP.rstrip("\n"), "// Every operation group.", "#pragma once", ""]
    umbrella += ['#include "%s/%s/%s.h"' % (OPS_INCLUDE_PREFIX, g, g) for g in sorted(groups)]
    files["operations.h"] = "\n".join(umbrella) + "\n"
    parts = [[] for _ in range(chunks)]
    for op in ops:
        parts[chunk_of(op.group + "." + op.name, chunks)].append(op)
    for i, part in enumerate(parts):
        files["operations_%d.cc" % i] = gen_ops_source(model, part, OPS_INCLUDE_PREFIX)
    return files


# ---------------------------------------------------------------- client

OA = "::lib::openapi"
JSON_MIME = "application/json"


class ClientOp:
    """An operation as the typed client calls it: its own parameters and its
    answer record of status 200."""

    def __init__(self, op):
        self.op = op
        self.name = op.name
        for what, got in (("consumes", op.consumes), ("produces", op.produces)):
            if got and got != [JSON_MIME]:
                raise GenError("%s: the client sends and reads %s only, not %s %r" % (op.path, JSON_MIME, what, got))
        schemes = op_schemes(op)
        if schemes not in (None, ["http"]):
            raise GenError("%s: the client speaks plain http only, not %r" % (op.path, schemes))
        self.params = []
        for p in op.params:
            if p.loc == "body":
                record = p.body_kind == "record" and p.body_type.kind == "record"
                records = (p.body_kind == "list" and p.body_type.kind == "list"
                           and p.body_type.elem.kind == "record")
                if not (record or records):
                    raise GenError("%s: the client sends a body record or a list of records only" % p.path)
            elif p.loc == "query" and p.kind in ("text", "int64", "flag"):
                pass
            else:
                raise GenError("%s: a %s parameter is not supported by the client generator" % (p.path, p.loc))
            self.params.append(p)
        # The record's fields and the request follow the document's order of
        # the parameters, not the binder's order by name.
        declared = [q.get("name") for q in op_spec(op).get("parameters") or []]
        self.params.sort(key=lambda p: declared.index(p.name) if p.name in declared else len(declared))
        ok = [r for r in op.responders if r.status == 200]
        if not ok or ok[0].type is None or ok[0].type.kind != "record":
            raise GenError("%s: the client needs an answer record of status 200" % op.path)
        self.answer = ok[0].type.name
        self.info = "k%sInfo" % self.name
        self.label = "[%s %s]" % (op.method, op.path_key)

    def models(self):
        out = {self.answer}
        for p in self.params:
            if p.body_type is not None:
                out |= p.body_type.records()
        return out


def op_spec(op):
    return op.model_doc_paths[op.path_key][op.method.lower()]


def op_schemes(op):
    return op_spec(op).get("schemes")


def client_groups(model):
    """The groups in name order, each with its operations in operation-id
    order; the document's top-level tags add groups without operations."""
    ops = load_operations(model)
    paths = model.doc.get("paths") or {}
    groups = {}
    for tag in model.doc.get("tags") or []:
        name = tag.get("name") if isinstance(tag, dict) else None
        if not isinstance(name, str) or not re.fullmatch(r"[a-z][a-z0-9_]*", group_of(name)):
            raise GenError("tags: %r gives no usable group name" % (tag,))
        groups.setdefault(group_of(name), [])
    for op in ops:
        op.model_doc_paths = paths
        groups.setdefault(op.group, []).append(ClientOp(op))
    for g in groups:
        groups[g].sort(key=lambda c: c.name)
    return dict(sorted(groups.items()))


def client_param_cpp(p):
    if p.loc == "body":
        return "std::shared_ptr<%s>" % p.body_type.cpp()
    return "std::optional<%s>" % {"text": "std::string", "int64": "int64_t", "flag": "bool"}[p.kind]


def decl_client_op(c):
    n = c.name
    op = c.op
    P = n + "Params"
    L = ["// ---- %s: %s %s" % (n, op.method, op.path_key), ""]
    L += comment(op.summary, "")
    L += [
        "inline constexpr %s::OperationInfo %s{%s, %s, %s," % (OA, c.info, cpp_string(op.op_id), cpp_string(op.method),
                                                              cpp_string(op.path_key)),
        "    %s," % cpp_string("%s %s" % (c.label, op.op_id)),
        "    %s};" % cpp_string("%s[%%d] %sOK %%s" % (c.label, op.op_id[:1].lower() + op.op_id[1:])),
        "",
        "class %s final : public %s::ParamsBase<%s> {" % (P, OA, P),
        " public:",
    ]
    for p in c.params:
        t = client_param_cpp(p)
        L.append("  // %s %s" % (p.loc, cpp_string(p.name)))
        L.append("  %s %s;" % (t, p.field))
        L += [
            "  %s& With%s(%s v) {" % (P, p.field, t),
            "    Set%s(std::move(v));" % p.field,
            "    return *this;",
            "  }",
            "  void Set%s(%s v) { %s = std::move(v); }" % (p.field, t, p.field),
        ]
    if c.params:
        L.append("")
    L += [
        "  // The time-out, then each parameter; the first failure of the builder is returned.",
        "  lib::Error WriteToRequest(%s::ClientRequest& r, const %s::Formats& formats) const override;" % (OA, OA),
        "};",
        "// A record with the default time-out (30 s) and nothing else set.",
        "std::shared_ptr<%s> New%s();" % (P, P),
        "",
        "// The success record and its reader are those of the answer record; the",
        "// operation's texts come from %s." % c.info,
        "using %sOK = %s::OKResult<%s>;" % (n, OA, q(c.answer)),
        "std::shared_ptr<%sOK> New%sOK();" % (n, n),
        "using %sReader = %s::ResponseReader<%s>;" % (n, OA, q(c.answer)),
        "",
    ]
    return L


def client_slots(cops):
    """The interface's operations and SetTransport in name order."""
    names = [(c.name, c) for c in cops] + [("SetTransport", None)]
    return [c for _, c in sorted(names, key=lambda x: x[0])]


def gen_client_header(model, group, cops, models_prefix, ns):
    L = [HEADER_TOP.rstrip("\n"), "// The operations of the group %s." % group, "#pragma once", ""]
    L += ["#include %s" % h for h in ("<cstdint>", "<memory>", "<optional>", "<string>", "<utility>", "<vector>")]
    L.append("")
    used = set()
    for c in cops:
        used |= c.models()
    for stem in sorted({model.records[n].header for n in used}):
        L.append('#include "%s/%s.h"' % (models_prefix, stem))
    L += ['#include "lib/openapi/client_frame.h"', "", "namespace %s::%s {" % (ns, group), "",
          "using ClientOption = %s::ClientOption;" % OA, ""]
    for c in cops:
        L += decl_client_op(c)
    L += [
        "// Each operation takes its parameter record (none: one made by its",
        "// constructor) and options, and gives its record of status 200; every",
        "// failure of writing, sending or reading comes back unchanged, and any",
        "// other status as the API error. It neither retries nor logs.",
        "class ClientService {",
        " public:",
        "  virtual ~ClientService() = default;",
    ]
    for c in client_slots(cops):
        if c is None:
            L.append("  // Not safe while calls run.")
            L.append("  virtual void SetTransport(%s::ClientTransportPtr transport) = 0;" % OA)
        else:
            L.append("  virtual %s::ResultOf<%sOK> %s(std::shared_ptr<%sParams> params," % (OA, c.name, c.name, c.name))
            L.append("      const std::vector<ClientOption>& opts = {}) = 0;")
    L += [
        "};",
        "using ClientServicePtr = std::shared_ptr<ClientService>;",
        "",
        "class Client final : public ClientService {",
        " public:",
        "  // formats: null for the runtime's default registry.",
        "  Client(%s::ClientTransportPtr transport, const %s::Formats* formats);" % (OA, OA),
        "",
    ]
    for c in client_slots(cops):
        if c is None:
            L.append("  void SetTransport(%s::ClientTransportPtr transport) override { transport_ = std::move(transport); }" % OA)
        else:
            L.append("  %s::ResultOf<%sOK> %s(std::shared_ptr<%sParams> params," % (OA, c.name, c.name, c.name))
            L.append("      const std::vector<ClientOption>& opts = {}) override;")
    L += [
        "",
        " private:",
        "  %s::ClientTransportPtr transport_;" % OA,
        "  const %s::Formats* formats_;" % OA,
        "};",
        "",
        "ClientServicePtr New(%s::ClientTransportPtr transport, const %s::Formats* formats);" % (OA, OA),
        "",
        "}  // namespace %s::%s" % (ns, group),
        "",
    ]
    return "\n".join(L)


def impl_client_op(c):
    n = c.name
    P = n + "Params"
    B = ["// ---- %s" % n, ""]
    B.append("lib::Error %s::WriteToRequest(%s::ClientRequest& r, const %s::Formats&) const {" % (P, OA, OA))
    B.append("  if (lib::Error err = r.SetTimeout(timeout)) return err;")
    for p in c.params:
        f = p.field
        if p.loc == "body":
            B.append("  if (%s)" % f)
            B.append("    if (lib::Error err = r.SetBodyParam(%s::SharedPayloadOf<%s>(%s))) return err;"
                     % (OA, p.body_type.cpp(), f))
        else:
            value = {"text": "*%s" % f, "int64": "std::to_string(*%s)" % f,
                     "flag": '*%s ? "true" : "false"' % f}[p.kind]
            B.append("  if (%s)" % f)
            B.append("    if (lib::Error err = r.SetQueryParam(%s, {%s})) return err;" % (cpp_string(p.name), value))
    B += ["  return {};", "}", ""]
    B += ["std::shared_ptr<%s> New%s() { return %s::NewParams<%s>(); }" % (P, P, OA, P), "",
          "std::shared_ptr<%sOK> New%sOK() { return std::shared_ptr<%sOK>(new %sOK(%s)); }" % (n, n, n, n, c.info), "",
          "%s::ResultOf<%sOK> Client::%s(std::shared_ptr<%s> params, const std::vector<ClientOption>& opts) {"
          % (OA, n, n, P),
          "  if (!params) params = New%s();" % P,
          "  return %s::Call<%s>(%s, transport_, formats_, std::move(params), opts);" % (OA, q(c.answer), c.info),
          "}", ""]
    return B


def gen_client_source(groups, prefix, ns):
    L = [HEADER_TOP.rstrip("\n")]
    L += ['#include "%s/%s/%s.h"' % (prefix, g, g) for g in sorted(groups)]
    L.append("")
    for g in sorted(groups):
        B = ["namespace %s::%s {" % (ns, g), ""]
        B += [
            "Client::Client(%s::ClientTransportPtr transport, const %s::Formats* formats)" % (OA, OA),
            "    : transport_(std::move(transport)), formats_(formats ? formats : &%s::Formats::Default()) {}" % OA,
            "",
            "ClientServicePtr New(%s::ClientTransportPtr transport, const %s::Formats* formats) {" % (OA, OA),
            "  return ClientServicePtr(new Client(std::move(transport), formats));",
            "}",
            "",
        ]
        for c in groups[g]:
            B += impl_client_op(c)
        B += ["}  // namespace %s::%s" % (ns, g), ""]
        L += B
    return "\n".join(L)


def client_files(doc, chunks, models_prefix):
    model = Model(doc)
    groups = client_groups(model)
    files = {}
    for g, cops in groups.items():
        files["%s/%s.h" % (g, g)] = gen_client_header(model, g, cops, models_prefix, OPS_NAMESPACE)
    parts = [{} for _ in range(chunks)]
    for g, cops in groups.items():
        parts[chunk_of(g, chunks)][g] = cops
    for i, part in enumerate(parts):
        files["client_%d.cc" % i] = gen_client_source(part, OPS_INCLUDE_PREFIX, OPS_NAMESPACE)
    return files


# ---------------------------------------------------------------- embedded document

def flatten(doc):
    """The document with a named definition for every object it writes inline
    inside a definition; the items of a list definition refer to theirs."""
    flat = copy.deepcopy(doc)
    model = Model(doc)
    load_operations(model)
    defs = flat.setdefault("definitions", {})
    for name, path in sorted(model.hoisted.items()):
        replace = path.endswith("!replace")
        path = path[:-len("!replace")] if replace else path
        schema = model.schemas[name] if path.startswith("paths.") else locate(doc, path)
        if name in defs:
            raise GenError("%s: the inline object's name %s is taken by a definition" % (path, name))
        defs[name] = copy.deepcopy(schema)
        if replace:
            parent = locate(flat, path.rsplit(".", 1)[0])
            parent["items"] = {"$ref": "#/definitions/" + name}
    flat["definitions"] = dict(sorted(defs.items()))
    return flat


def locate(doc, path):
    node = doc
    for part in re.findall(r"[^.\[\]]+|\[\d+\]", path):
        if part.startswith("["):
            node = node[int(part[1:-1])]
        else:
            node = node[part]
    return node


def dump(doc):
    return json.dumps(doc, indent=2, ensure_ascii=False)


def raw_literal(text):
    delim = "apigen"
    while ")" + delim + '"' in text:
        delim += "_"
    return 'R"%s(%s)%s"' % (delim, text, delim)


def embed_files(doc, text):
    # The document is served as the file holds it, byte for byte.
    swagger = text
    flat = dump(flatten(doc))
    ns = RESTAPI_NAMESPACE
    text = "\n".join([
        HEADER_TOP.rstrip("\n"),
        '#include "internal/spec/restapi/embedded_spec.h"',
        "",
        "namespace %s {" % ns,
        "",
        "namespace {",
        "constexpr char kSwagger[] = %s;" % raw_literal(swagger),
        "",
        "constexpr char kFlatSwagger[] = %s;" % raw_literal(flat),
        "}  // namespace",
        "",
        "constinit const std::string_view SwaggerJSON(kSwagger, sizeof(kSwagger) - 1);",
        "constinit const std::string_view FlatSwaggerJSON(kFlatSwagger, sizeof(kFlatSwagger) - 1);",
        "",
        "}  // namespace %s" % ns,
        "",
    ])
    return {"embedded_spec.cc": text}


# ---------------------------------------------------------------- registry, controllers, routes

# The controller interfaces, in the order of the controllers record.
CONTROLLERS = (
    "SystemController", "NfcController", "UserAssetController", "LprController",
    "PinCodeController", "KeyvaneController", "FaceController", "QrCodeController",
    "UserBtController", "FingerprintController", "ConfigController", "HealthController",
    "ApplicationEventController",
)
# The group whose operations run behind the test gate.
GATED_GROUP = "test"
CONTROLLER_NAMESPACE = "controller::http"
CONTROLLER_INCLUDE = "internal/controller/http/controllers.h"
ROUTES_NAMESPACE = "server::http::rest"
REGISTRY_INCLUDE = "internal/spec/restapi/operations/zelvo_user_radidi_api.h"


class Row:
    """One operation of the table: its slot, its binding and its gate."""

    def __init__(self, op, spec):
        self.op = op
        no = spec.get("x-slot")
        if not isinstance(no, int) or isinstance(no, bool) or no < 1:
            raise GenError("%s: x-slot must be a whole number from 1" % op.path)
        self.no = no
        self.slot = camel(op.group) + op.name + "Handler"
        self.controller = self.method = None
        bound = spec.get("x-controller-method")
        if bound is not None:
            if not isinstance(bound, str) or bound.count(".") != 1:
                raise GenError("%s: x-controller-method must be Controller.Method" % op.path)
            self.controller, self.method = bound.split(".")
            if self.controller not in CONTROLLERS:
                raise GenError("%s: %r is no controller" % (op.path, self.controller))
            if not re.fullmatch(r"[A-Z][A-Za-z0-9]*", self.method):
                raise GenError("%s: %r is no method name" % (op.path, self.method))
        self.gated = op.group == GATED_GROUP

    @property
    def params(self):
        return "%s::%s::%sParams" % (OPS_NAMESPACE, self.op.group, self.op.name)

    @property
    def fn(self):
        return "%s_%s" % (camel(self.op.group), self.op.name)


def load_rows(doc):
    """The operations in slot order."""
    model = Model(doc)
    rows = []
    for op in load_operations(model):
        rows.append(Row(op, doc["paths"][op.path_key][op.method.lower()]))
    rows.sort(key=lambda r: r.no)
    seen = {}
    bound = {}
    for r in rows:
        if r.no in seen:
            raise GenError("%s: x-slot %d is also %s" % (r.op.path, r.no, seen[r.no]))
        seen[r.no] = r.op.path
        if r.controller:
            key = (r.controller, r.method)
            if key in bound:
                raise GenError("%s: %s.%s is also bound to %s" % (r.op.path, r.controller, r.method, bound[key]))
            bound[key] = r.op.path
    return rows


def group_includes(rows):
    return ['#include "%s/%s/%s.h"' % (OPS_INCLUDE_PREFIX, g, g) for g in sorted({r.op.group for r in rows})]


def forward_params(rows):
    """Forward declarations of the parameter records, by group."""
    L = ["namespace %s {" % OPS_NAMESPACE]
    by_group = {}
    for r in rows:
        by_group.setdefault(r.op.group, []).append(r)
    for g in sorted(by_group):
        L.append("namespace %s {" % g)
        for r in by_group[g]:
            L.append("struct %sParams;" % r.op.name)
        L.append("}  // namespace %s" % g)
    L += ["}  // namespace %s" % OPS_NAMESPACE, ""]
    return L


REGISTRY_TOP = """
// What the served handler passes each operation's dispatch through.
using MiddlewareBuilder = ::spec::runtime::MiddlewareBuilder;

// One operation of the table, in slot order.
struct OperationRow {
  int no;                       // slot order, from 1
  std::string_view method;      // "POST"
  std::string_view path;        // the template as the document spells it
  std::string_view group;       // "nfc"
  std::string_view name;        // "CreateNfcCard"
  std::string_view slot;        // "NfcCreateNfcCardHandler"
  std::string_view controller;  // "NfcController"; "" when none is bound
  std::string_view controllerMethod;
  bool gated;                   // runs behind the test gate
  bool (*isSet)(const ZelvoUserRadidiAPI&);
  void (*clear)(ZelvoUserRadidiAPI&);
  void (*setDefault)(ZelvoUserRadidiAPI&);
  // The operation's binder over the slot's current handler (the default
  // when the slot is empty).
  ::server::http::Handler (*bind)(const ZelvoUserRadidiAPI&, const ::spec::runtime::RouteContextPtr&);
};
// Every operation, in slot order.
std::span<const OperationRow> OperationTable();

// The API registry: the loaded document, the media-type readers and writers,
// the error writer, one handler slot per operation and the route cache. Built
// and bound on the assembling thread; only read once Serve has returned.
class ZelvoUserRadidiAPI final : public ::spec::runtime::RoutableAPI,
                                 public std::enable_shared_from_this<ZelvoUserRadidiAPI> {
 public:
  // Every slot on its default, which answers 501.
  explicit ZelvoUserRadidiAPI(::spec::runtime::DocumentPtr spec);
  ~ZelvoUserRadidiAPI() override;

  void UseRedoc() { useSwaggerUI_ = false; }
  void UseSwaggerUI() { useSwaggerUI_ = true; }
  void SetDefaultProduces(std::string mediaType) { defaultProduces_ = std::move(mediaType); }
  void SetDefaultConsumes(std::string mediaType) { defaultConsumes_ = std::move(mediaType); }
  // A context made earlier keeps the document it was made with.
  void SetSpec(::spec::runtime::DocumentPtr spec) { spec_ = std::move(spec); }
  std::string DefaultProduces() const override { return defaultProduces_; }
  std::string DefaultConsumes() const override { return defaultConsumes_; }
  const ::lib::records::Formats& Formats() const override { return ::lib::records::Formats::Default(); }

  // "missing registration: <names>" naming each empty reader, writer and slot.
  lib::Error Validate() const;
  // ServeError, whatever the operation.
  ::spec::runtime::ErrorWriter ServeErrorFor(std::string_view operationID) const override;
  // By media type: the built-in reader (exact text), replaced by a registered one.
  std::map<std::string, ::lib::records::ConsumerPtr> ConsumersFor(const std::vector<std::string>& mediaTypes) const override;
  std::map<std::string, ::lib::records::ProducerPtr> ProducersFor(const std::vector<std::string>& mediaTypes) const override;
  // The cached handler under the method (any case) and path ("/" is the
  // empty path); never builds the cache.
  std::pair<::server::http::Handler, bool> HandlerFor(std::string_view method, std::string_view path) const override;
  // The routable context; made on first call.
  ::spec::runtime::RoutableContextPtr Context();
  // Builds the route cache once; answers Middleware(builder) when Middleware
  // is set, else the served handler (document file, documentation page,
  // router). The handler keeps the registry alive when it is shared-owned.
  ::server::http::Handler Serve(MiddlewareBuilder builder = nullptr);
  // Builds the route cache when it has no entries.
  void Init();
  void RegisterConsumer(std::string mediaType, ::lib::records::ConsumerPtr consumer);
  void RegisterProducer(std::string mediaType, ::lib::records::ProducerPtr producer);
  // Replaces a cached handler by what builder makes of it; nothing when none is cached.
  void AddMiddlewareFor(std::string_view method, std::string_view path, const MiddlewareBuilder& builder);

 private:
  void initHandlerCache();

  ::spec::runtime::DocumentPtr spec_;
  ::spec::runtime::RoutableContextPtr context_;
  std::map<std::string, std::map<std::string, ::server::http::Handler, std::less<>>, std::less<>> handlers_;
  std::map<std::string, ::lib::records::ConsumerPtr> customConsumers_;
  std::map<std::string, ::lib::records::ProducerPtr> customProducers_;
  std::string defaultConsumes_ = "application/json";
  std::string defaultProduces_ = "application/json";

 public:
  // Makes the served handler in place of the standard one when set.
  std::function<::server::http::Handler(MiddlewareBuilder)> Middleware;

 private:
  bool useSwaggerUI_ = false;

 public:
  ::lib::records::ConsumerPtr JSONConsumer;
  ::lib::records::ConsumerPtr MultipartformConsumer;
  ::lib::records::ConsumerPtr TxtConsumer;
  ::lib::records::ProducerPtr JSONProducer;
  ::lib::records::ProducerPtr TxtProducer;

  // The handler slots, in slot order.
"""

REGISTRY_BOTTOM = """
  ::spec::runtime::ErrorWriter ServeError;
  std::function<void()> PreServerShutdown;
  std::function<void()> ServerShutdown;
};
using ZelvoUserRadidiAPIPtr = std::shared_ptr<ZelvoUserRadidiAPI>;

std::shared_ptr<ZelvoUserRadidiAPI> NewZelvoUserRadidiAPI(::spec::runtime::DocumentPtr spec);
"""


def registry_header(rows):
    L = [HEADER_TOP.rstrip("\n"), "// The API registry and its operation table.", "#pragma once", ""]
    L += ["#include %s" % h for h in ("<functional>", "<map>", "<memory>", "<span>", "<string>",
                                      "<string_view>", "<utility>", "<vector>")]
    L += ["", '#include "internal/server/http/request.h"', '#include "internal/spec/runtime/operation.h"',
          '#include "internal/spec/runtime/router.h"', '#include "lib/error.h"', ""]
    L += ["namespace %s {" % OPS_NAMESPACE, ""]
    by_group = {}
    for r in rows:
        by_group.setdefault(r.op.group, []).append(r)
    for g in sorted(by_group):
        L.append("namespace %s {" % g)
        for r in by_group[g]:
            L.append("struct %sParams;" % r.op.name)
        L.append("}  // namespace %s" % g)
    L += ["", "class ZelvoUserRadidiAPI;"]
    L += REGISTRY_TOP.rstrip("\n").split("\n")
    for r in rows:
        L.append("  std::shared_ptr<::spec::runtime::HandlerOf<%s>> %s;" % (r.params, r.slot))
    L += REGISTRY_BOTTOM.rstrip("\n").split("\n")
    L += ["", "}  // namespace %s" % OPS_NAMESPACE, ""]
    return "\n".join(L)


def registry_table(rows):
    L = [HEADER_TOP.rstrip("\n"), '#include "%s"' % REGISTRY_INCLUDE, "",
         "namespace %s {" % OPS_NAMESPACE, "", "namespace rt = ::spec::runtime;", "",
         "namespace detail {"]
    for r in rows:
        L.append("void Default%s(ZelvoUserRadidiAPI& api);" % r.fn)
        L.append("::server::http::Handler Bind%s(const ZelvoUserRadidiAPI& api, const rt::RouteContextPtr& ctx);" % r.fn)
    L += ["}  // namespace detail", "", "namespace {", "", "constexpr OperationRow kRows[] = {"]
    for r in rows:
        L.append("    {%d, %s, %s, %s, %s, %s, %s, %s, %s," % (
            r.no, cpp_string(r.op.method), cpp_string(r.op.path_key), cpp_string(r.op.group),
            cpp_string(r.op.name), cpp_string(r.slot), cpp_string(r.controller or ""),
            cpp_string(r.method or ""), "true" if r.gated else "false"))
        L.append("     [](const ZelvoUserRadidiAPI& a) { return a.%s != nullptr; }," % r.slot)
        L.append("     [](ZelvoUserRadidiAPI& a) { a.%s = nullptr; }, &detail::Default%s, &detail::Bind%s}," % (
            r.slot, r.fn, r.fn))
    L += ["};", "", "}  // namespace", "",
          "std::span<const OperationRow> OperationTable() { return kRows; }", "",
          "}  // namespace %s" % OPS_NAMESPACE, ""]
    return "\n".join(L)


def registry_slots(rows):
    """The defaults and binders of some groups' operations."""
    L = [HEADER_TOP.rstrip("\n"), '#include "%s"' % REGISTRY_INCLUDE] + group_includes(rows)
    L += ['#include "internal/spec/restapi/operations/not_implemented.h"', '#include "internal/spec/runtime/binder.h"', "",
          "namespace %s::detail {" % OPS_NAMESPACE, "", "namespace rt = ::spec::runtime;", ""]
    # The default handler and the operation object are the runtime's
    # templates over the parameter record; neither makes a std::function, and
    # the router's handler is one type for all operations. Each shared_ptr is
    # made from a pointer to the base, whose control block type is shared.
    L += ["namespace {", ""]
    for r in rows:
        g, n = r.op.group, r.op.name
        L += [
            "std::shared_ptr<%s::%sHandler> NotImplemented%s() {" % (g, n, r.fn),
            "  %s::%sHandler* h = new NotImplementedHandler<%s::%sParams>(%s, %s);"
            % (g, n, g, n, cpp_string(g), cpp_string(n)),
            "  return std::shared_ptr<%s::%sHandler>(h);" % (g, n),
            "}",
            "",
        ]
    L += ["}  // namespace", ""]
    for r in rows:
        g, n = r.op.group, r.op.name
        L += [
            "void Default%s(ZelvoUserRadidiAPI& api) { api.%s = NotImplemented%s(); }" % (r.fn, r.slot, r.fn),
            "",
            "::server::http::Handler Bind%s(const ZelvoUserRadidiAPI& api, const rt::RouteContextPtr& ctx) {" % r.fn,
            "  std::shared_ptr<%s::%sHandler> handler = api.%s;" % (g, n, r.slot),
            "  if (!handler) handler = NotImplemented%s();" % r.fn,
            "  const rt::OperationBase* op = new %s::%s(ctx, std::move(handler));" % (g, n),
            "  return rt::OperationHandler(rt::OperationPtr(op));",
            "}",
            "",
        ]
    L += ["}  // namespace %s::detail" % OPS_NAMESPACE, ""]
    return "\n".join(L)


def chunked(rows, key, chunks):
    parts = [[] for _ in range(chunks)]
    for r in rows:
        parts[chunk_of(key(r), chunks)].append(r)
    return parts


def registry_files(doc, chunks):
    rows = load_rows(doc)
    files = {"zelvo_user_radidi_api.h": registry_header(rows), "api_table.cc": registry_table(rows)}
    for i, part in enumerate(chunked(rows, lambda r: r.op.group, chunks)):
        files["api_slots_%d.cc" % i] = registry_slots(part)
    return files


def controllers_header(rows):
    L = [HEADER_TOP.rstrip("\n"),
         "// The controller interfaces and the record of them that the route binding",
         "// reads. A method that an implementation does not override answers 501, as",
         "// the operation's default does, so a controller can land in parts.",
         "#pragma once", "", "#include <memory>", "", '#include "internal/spec/runtime/operation.h"', ""]
    L += forward_params(rows)
    L += ["namespace %s {" % CONTROLLER_NAMESPACE, ""]
    for c in CONTROLLERS:
        L += ["class %s {" % c, " public:", "  virtual ~%s() = default;" % c]
        for r in rows:
            if r.controller == c:
                L.append("  // %s %s (%s.%s)" % (r.op.method, r.op.path_key, r.op.group, r.op.name))
                L.append("  virtual ::spec::runtime::ResponderPtr %s(%s params);" % (r.method, r.params))
        L += ["};", "using %sPtr = std::shared_ptr<%s>;" % (c, c), ""]
    L += ["// Built once by the assembly; an unset member leaves its operations on their defaults.",
          "struct Controllers {"]
    for c in CONTROLLERS:
        L.append("  std::shared_ptr<::%s::%s> %s;" % (CONTROLLER_NAMESPACE, c, c))
    L += ["};", "", "}  // namespace %s" % CONTROLLER_NAMESPACE, ""]
    return "\n".join(L)


def controllers_source(rows):
    L = [HEADER_TOP.rstrip("\n"), '#include "%s"' % CONTROLLER_INCLUDE] + group_includes(rows)
    L += ['#include "internal/spec/restapi/operations/not_implemented.h"', "",
          "namespace %s {" % CONTROLLER_NAMESPACE, ""]
    for r in rows:
        L += ["::spec::runtime::ResponderPtr %s::%s(%s) {" % (r.controller, r.method, r.params),
              "  return ::%s::NotImplemented(%s, %s);" % (OPS_NAMESPACE, cpp_string(r.op.group), cpp_string(r.op.name)),
              "}", ""]
    L += ["}  // namespace %s" % CONTROLLER_NAMESPACE, ""]
    return "\n".join(L)


def controllers_files(doc, chunks):
    rows = [r for r in load_rows(doc) if r.controller]
    files = {"controllers.h": controllers_header(rows)}
    for i, part in enumerate(chunked(rows, lambda r: r.controller, chunks)):
        files["controllers_%d.cc" % i] = controllers_source(part)
    return files


def routes_source(rows, i):
    L = [HEADER_TOP.rstrip("\n"), '#include "internal/server/http/rest/rest.h"',
         '#include "%s"' % CONTROLLER_INCLUDE, '#include "%s"' % REGISTRY_INCLUDE] + group_includes(rows)
    L += ["", "namespace %s {" % ROUTES_NAMESPACE, "", "namespace ops = ::%s;" % OPS_NAMESPACE,
          "namespace rt = ::spec::runtime;", "",
          "void initRoutesPart%d(ops::ZelvoUserRadidiAPI& api, const ::%s::Controllers& c) {" % (i, CONTROLLER_NAMESPACE)]
    def gate_slot(r, indent):
        # The slot's current handler (its default) behind the gate.
        return "%sapi.%s = gateTestAPI(std::move(api.%s));" % (indent, r.slot, r.slot)

    for c in CONTROLLERS:
        mine = [r for r in rows if r.controller == c]
        if not mine:
            continue
        L.append("  if (const auto& ctl = c.%s) {" % c)
        for r in mine:
            g, n = r.op.group, r.op.name
            call = "[ctl](ops::%s::%sParams params) { return ctl->%s(std::move(params)); }" % (g, n, r.method)
            if r.gated:
                call = "gateTestAPI<ops::%s::%sParams>(%s)" % (g, n, call)
            # shared_ptr from new rather than make_shared: far less code per
            # handler type, and these run once at start-up.
            L.append("    api.%s = std::shared_ptr<ops::%s::%sHandler>(new ops::%s::%sHandlerFunc(%s));" % (
                r.slot, g, n, g, n, call))
        gated = [r for r in mine if r.gated]
        if gated:
            L.append("  } else {")
            L += [gate_slot(r, "    ") for r in gated]
        L.append("  }")
    L += [gate_slot(r, "  ") for r in rows if r.gated and not r.controller]
    L += ["}", "", "}  // namespace %s" % ROUTES_NAMESPACE, ""]
    return "\n".join(L)


def routes_files(doc, chunks):
    rows = [r for r in load_rows(doc) if r.controller or r.gated]
    files = {}
    decl = []
    for i, part in enumerate(chunked(rows, lambda r: r.controller or "", chunks)):
        files["routes_%d.cc" % i] = routes_source(part, i)
        decl.append(i)
    L = [HEADER_TOP.rstrip("\n"), '#include "internal/server/http/rest/rest.h"', "",
         "namespace %s {" % ROUTES_NAMESPACE, ""]
    for i in decl:
        L.append("void initRoutesPart%d(::%s::ZelvoUserRadidiAPI& api, const ::%s::Controllers& c);" % (
            i, OPS_NAMESPACE, CONTROLLER_NAMESPACE))
    L += ["", "void initRoutes(::%s::ZelvoUserRadidiAPI& api, const ::%s::Controllers& c) {" % (
        OPS_NAMESPACE, CONTROLLER_NAMESPACE)]
    for i in decl:
        L.append("  initRoutesPart%d(api, c);" % i)
    L += ["}", "", "}  // namespace %s" % ROUTES_NAMESPACE, ""]
    files["routes.cc"] = "\n".join(L)
    return files


# ---------------------------------------------------------------- main

def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    global NAMESPACE, INCLUDE_PREFIX, OPS_NAMESPACE, OPS_INCLUDE_PREFIX
    ap = argparse.ArgumentParser(description="Generates C++ from the API document.")
    ap.add_argument("mode", choices=["models", "embed", "operations", "registry", "controllers", "routes", "client"])
    ap.add_argument("--doc", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--chunks", type=int, default=8)
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--namespace", default=NAMESPACE)
    ap.add_argument("--include-prefix", default=INCLUDE_PREFIX)
    ap.add_argument("--ops-namespace", default=OPS_NAMESPACE)
    ap.add_argument("--ops-include-prefix", default=OPS_INCLUDE_PREFIX)
    args = ap.parse_args(argv)
    NAMESPACE = args.namespace
    INCLUDE_PREFIX = args.include_prefix
    OPS_NAMESPACE = args.ops_namespace
    OPS_INCLUDE_PREFIX = args.ops_include_prefix
    if args.chunks < 1:
        ap.error("--chunks must be at least 1")
    try:
        with open(args.doc, encoding="utf-8", newline="") as f:
            text = f.read()
        doc = json.loads(text)
        if not isinstance(doc, dict):
            raise GenError("the document is not a JSON object")
        if args.mode == "models":
            files = models_files(doc, args.chunks)
        elif args.mode == "operations":
            files = operations_files(doc, args.chunks, INCLUDE_PREFIX)
        elif args.mode == "registry":
            files = registry_files(doc, args.chunks)
        elif args.mode == "controllers":
            files = controllers_files(doc, args.chunks)
        elif args.mode == "routes":
            files = routes_files(doc, args.chunks)
        elif args.mode == "client":
            files = client_files(doc, args.chunks, INCLUDE_PREFIX)
        else:
            files = embed_files(doc, text)
    except (GenError, json.JSONDecodeError, OSError) as e:
        print("apigen: %s: %s" % (args.doc, e), file=sys.stderr)
        return 1
    if args.list:
        for name in sorted(files):
            print(os.path.join(args.out, name))
        return 0
    os.makedirs(args.out, exist_ok=True)
    for name, text in files.items():
        path = os.path.join(args.out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_if_changed(path, text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
