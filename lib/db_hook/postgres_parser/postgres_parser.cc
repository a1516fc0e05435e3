#include "lib/db_hook/postgres_parser/postgres_parser.h"

#include <pg_query.h>
#include <pg_query/pg_query.pb-c.h>

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "lib/format.h"

namespace lib::db_hook::postgres_parser {

const Error& ErrUnImplementTableExpr() {
  static const Error& e = *new Error(NewError("unimplment table expr"));
  return e;
}

const Error& ErrInsertFieldMissed() {
  static const Error& e = *new Error(NewError("insert field missed"));
  return e;
}

namespace {

// What one INSERT, UPDATE, DELETE or transaction statement compiles to:
// everything but the argument values, which are picked by index.
struct SetItem {
  enum Kind { kArg, kNull, kLiteral };
  std::string column;
  Kind kind = kArg;
  int arg = 0;
  std::string literal;
};

struct EntryShape {
  DmlType dml = DmlSelect;
  std::string table, alias;
  std::vector<std::string> columns;    // INSERT
  std::vector<std::vector<int>> rows;  // INSERT: the argument of each cell
  std::vector<SetItem> sets;           // UPDATE, in statement order
  std::optional<std::string> where;
  std::vector<int> where_args;
  std::string locate;
  // The lowest and highest argument index any value above refers to.
  int min_arg = 0, max_arg = -1;

  void Uses(int arg) {
    if (max_arg < min_arg) {
      min_arg = max_arg = arg;
      return;
    }
    min_arg = std::min(min_arg, arg);
    max_arg = std::max(max_arg, arg);
  }
};

struct Shape {
  std::vector<EntryShape> entries;
  // An analysis failure after the entries above: the rest of the text gives none.
  Error failure;
  std::string failure_table;
  // A placeholder beyond the arguments depends on the call: warned once a shape.
  mutable std::atomic<bool> warned_args{false};
};
using ShapePtr = std::shared_ptr<const Shape>;

// The dialect's plain rendering of a name: as written, quoted only when it
// needs quotes to read back the same.
std::string Plain(std::string_view id) {
  bool safe = !id.empty() && ((id[0] >= 'a' && id[0] <= 'z') || id[0] == '_');
  for (char c : id) safe = safe && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$');
  if (safe) return std::string(id);
  std::string out = "\"";
  for (char c : id) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool Set(const char* s) { return s && *s; }

// The table a statement targets, schema included, and its alias.
Error TableName(const PgQuery__RangeVar* rv, EntryShape& e) {
  if (!rv || !Set(rv->relname)) return ErrUnImplementTableExpr();
  e.table.clear();
  if (Set(rv->catalogname)) e.table += Plain(rv->catalogname) + ".";
  if (Set(rv->schemaname)) e.table += Plain(rv->schemaname) + ".";
  e.table += Plain(rv->relname);
  if (rv->alias && Set(rv->alias->aliasname)) e.alias = Plain(rv->alias->aliasname);
  return {};
}

// Visits every message under m (m included): before its children when pre,
// after them otherwise; children left to right (by field number). visit
// returns false to stop the walk.
bool Walk(ProtobufCMessage* m, bool pre, const std::function<bool(ProtobufCMessage*)>& visit) {
  if (pre && !visit(m)) return false;
  const ProtobufCMessageDescriptor* d = m->descriptor;
  char* base = reinterpret_cast<char*>(m);
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor& f = d->fields[i];
    if (f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      size_t n = *reinterpret_cast<size_t*>(base + f.quantifier_offset);
      auto** items = *reinterpret_cast<ProtobufCMessage***>(base + f.offset);
      for (size_t k = 0; k < n; ++k)
        if (items[k] && !Walk(items[k], pre, visit)) return false;
      continue;
    }
    if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) &&
        *reinterpret_cast<uint32_t*>(base + f.quantifier_offset) != f.id)
      continue;
    auto* sub = *reinterpret_cast<ProtobufCMessage**>(base + f.offset);
    if (sub && !Walk(sub, pre, visit)) return false;
  }
  if (!pre && !visit(m)) return false;
  return true;
}

PgQuery__Node* AsNode(ProtobufCMessage* m) {
  return m->descriptor == &pg_query__node__descriptor ? reinterpret_cast<PgQuery__Node*>(m) : nullptr;
}

// Renders one statement tree back to text.
Result<std::string> Deparse(PgQuery__Node* stmt, int32_t version) {
  PgQuery__RawStmt raw = PG_QUERY__RAW_STMT__INIT;
  raw.stmt = stmt;
  PgQuery__RawStmt* raws[] = {&raw};
  PgQuery__ParseResult tree = PG_QUERY__PARSE_RESULT__INIT;
  tree.version = version;
  tree.n_stmts = 1;
  tree.stmts = raws;
  std::string buf(protobuf_c_message_get_packed_size(&tree.base), '\0');
  protobuf_c_message_pack(&tree.base, reinterpret_cast<uint8_t*>(buf.data()));
  PgQueryProtobuf pb{buf.size(), buf.data()};
  PgQueryDeparseResult d = pg_query_deparse_protobuf(pb);
  if (d.error) {
    Error err = Errorf("render locate query: %s", d.error->message ? d.error->message : "failed");
    pg_query_free_deparse_result(d);
    return Fail(err);
  }
  std::string out = d.query ? d.query : "";
  pg_query_free_deparse_result(d);
  return out;
}

// The locate query of an UPDATE or DELETE: every column of the relation,
// under its alias, with the (renumbered) WHERE tree; and the condition alone.
// Only the statement's own tree goes into the text, so it holds no value.
Error RenderLocate(PgQuery__RangeVar* relation, PgQuery__Node* where, int32_t version, EntryShape& e) {
  PgQuery__AStar star = PG_QUERY__A__STAR__INIT;
  PgQuery__Node star_node = PG_QUERY__NODE__INIT;
  star_node.node_case = PG_QUERY__NODE__NODE_A_STAR;
  star_node.a_star = &star;
  PgQuery__Node* fields[] = {&star_node};
  PgQuery__ColumnRef ref = PG_QUERY__COLUMN_REF__INIT;
  ref.n_fields = 1;
  ref.fields = fields;
  PgQuery__Node ref_node = PG_QUERY__NODE__INIT;
  ref_node.node_case = PG_QUERY__NODE__NODE_COLUMN_REF;
  ref_node.column_ref = &ref;
  PgQuery__ResTarget target = PG_QUERY__RES_TARGET__INIT;
  target.val = &ref_node;
  PgQuery__Node target_node = PG_QUERY__NODE__INIT;
  target_node.node_case = PG_QUERY__NODE__NODE_RES_TARGET;
  target_node.res_target = &target;
  PgQuery__Node* targets[] = {&target_node};
  PgQuery__Node from_node = PG_QUERY__NODE__INIT;
  from_node.node_case = PG_QUERY__NODE__NODE_RANGE_VAR;
  from_node.range_var = relation;
  PgQuery__Node* froms[] = {&from_node};

  PgQuery__SelectStmt sel = PG_QUERY__SELECT_STMT__INIT;
  sel.limit_option = PG_QUERY__LIMIT_OPTION__LIMIT_OPTION_DEFAULT;
  sel.op = PG_QUERY__SET_OPERATION__SETOP_NONE;
  sel.n_target_list = 1;
  sel.target_list = targets;
  sel.n_from_clause = 1;
  sel.from_clause = froms;
  sel.where_clause = where;
  PgQuery__Node sel_node = PG_QUERY__NODE__INIT;
  sel_node.node_case = PG_QUERY__NODE__NODE_SELECT_STMT;
  sel_node.select_stmt = &sel;
  auto locate = Deparse(&sel_node, version);
  if (!locate) return locate.error();
  e.locate = std::move(*locate);
  if (!where) return {};

  // The condition alone: a SELECT of nothing with only the WHERE clause.
  sel.n_target_list = 0;
  sel.target_list = nullptr;
  sel.n_from_clause = 0;
  sel.from_clause = nullptr;
  auto cond = Deparse(&sel_node, version);
  if (!cond) return cond.error();
  static constexpr std::string_view kPrefix = "SELECT WHERE ";
  if (cond->rfind(kPrefix, 0) != 0) return Errorf("render condition: unexpected form");
  e.where = cond->substr(kPrefix.size());
  return {};
}

// Renumbers the placeholders of a WHERE tree $1..$k in reading order
// (children before their parent, left to right), noting the argument each
// stood for.
void RenumberWhere(PgQuery__Node* where, EntryShape& e) {
  Walk(&where->base, /*pre=*/false, [&](ProtobufCMessage* m) {
    PgQuery__Node* n = AsNode(m);
    if (n && n->node_case == PG_QUERY__NODE__NODE_PARAM_REF) {
      const int arg = n->param_ref->number - 1;
      e.where_args.push_back(arg);
      e.Uses(arg);
      n->param_ref->number = static_cast<int32_t>(e.where_args.size());
    }
    return true;
  });
}

class Compiler {
 public:
  explicit Compiler(int32_t version) : version_(version) {}

  // Offers every node of the statement to the visitor; false once the
  // analysis has failed.
  bool Statement(PgQuery__Node* stmt, Shape& shape) {
    return Walk(&stmt->base, /*pre=*/true, [&](ProtobufCMessage* m) {
      PgQuery__Node* n = AsNode(m);
      if (!n) return true;
      EntryShape e;
      Error err;
      switch (n->node_case) {
        case PG_QUERY__NODE__NODE_TRANSACTION_STMT:
          switch (n->transaction_stmt->kind) {
            case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_BEGIN:
            case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_START:
              e.dml = DmlBegin;
              break;
            case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_COMMIT:
              e.dml = DmlCommit;
              break;
            case PG_QUERY__TRANSACTION_STMT_KIND__TRANS_STMT_ROLLBACK:
              e.dml = DmlRollback;
              break;
            default:  // save points, two-phase commit
              return true;
          }
          break;
        case PG_QUERY__NODE__NODE_INSERT_STMT:
          err = Insert(n->insert_stmt, e);
          break;
        case PG_QUERY__NODE__NODE_UPDATE_STMT:
          err = Update(n->update_stmt, e);
          break;
        case PG_QUERY__NODE__NODE_DELETE_STMT:
          err = Delete(n->delete_stmt, e);
          break;
        default:
          return true;
      }
      if (err) {
        shape.failure = err;
        shape.failure_table = e.table;
        return false;
      }
      shape.entries.push_back(std::move(e));
      return true;
    });
  }

 private:
  Error Insert(PgQuery__InsertStmt* s, EntryShape& e) {
    e.dml = DmlInsert;
    if (auto err = TableName(s->relation, e)) return err;
    for (size_t i = 0; i < s->n_cols; ++i) {
      const PgQuery__Node* c = s->cols[i];
      e.columns.push_back(c->node_case == PG_QUERY__NODE__NODE_RES_TARGET ? Plain(c->res_target->name) : "");
    }
    const PgQuery__Node* src = s->select_stmt;
    if (src && src->node_case == PG_QUERY__NODE__NODE_SELECT_STMT) {
      const PgQuery__SelectStmt* sel = src->select_stmt;
      for (size_t r = 0; r < sel->n_values_lists; ++r) {
        const PgQuery__Node* row = sel->values_lists[r];
        std::vector<int> cells;
        if (row->node_case == PG_QUERY__NODE__NODE_LIST) {
          for (size_t k = 0; k < row->list->n_items; ++k) {
            const PgQuery__Node* item = row->list->items[k];
            // Only placeholders carry a value; constants, DEFAULT and
            // expressions give nothing.
            if (item->node_case != PG_QUERY__NODE__NODE_PARAM_REF) continue;
            cells.push_back(item->param_ref->number - 1);
            e.Uses(cells.back());
          }
        }
        e.rows.push_back(std::move(cells));
      }
    }
    if (e.rows.empty()) return ErrInsertFieldMissed();
    for (const auto& row : e.rows)
      if (row.size() != e.columns.size()) return ErrInsertFieldMissed();
    return {};
  }

  Error Update(PgQuery__UpdateStmt* s, EntryShape& e) {
    e.dml = DmlUpdate;
    if (auto err = TableName(s->relation, e)) return err;
    for (size_t i = 0; i < s->n_target_list; ++i) {
      const PgQuery__Node* t = s->target_list[i];
      if (t->node_case != PG_QUERY__NODE__NODE_RES_TARGET || !t->res_target->val) continue;
      const PgQuery__ResTarget* rt = t->res_target;
      SetItem item;
      item.column = Plain(rt->name);
      const PgQuery__Node* v = rt->val;
      if (v->node_case == PG_QUERY__NODE__NODE_PARAM_REF) {
        item.kind = SetItem::kArg;
        item.arg = v->param_ref->number - 1;
        e.Uses(item.arg);
      } else if (v->node_case == PG_QUERY__NODE__NODE_A_CONST && v->a_const->isnull) {
        item.kind = SetItem::kNull;
      } else if (v->node_case == PG_QUERY__NODE__NODE_A_CONST &&
                 v->a_const->val_case == PG_QUERY__A__CONST__VAL_SVAL && v->a_const->sval) {
        item.kind = SetItem::kLiteral;
        item.literal = v->a_const->sval->sval ? v->a_const->sval->sval : "";
      } else {
        continue;  // expressions (d + 1, now(), casts, (a, b) = ...) are not read
      }
      e.sets.push_back(std::move(item));
    }
    return Where(s->relation, s->where_clause, e);
  }

  Error Delete(PgQuery__DeleteStmt* s, EntryShape& e) {
    e.dml = DmlDelete;
    if (auto err = TableName(s->relation, e)) return err;
    return Where(s->relation, s->where_clause, e);
  }

  Error Where(PgQuery__RangeVar* relation, PgQuery__Node* where, EntryShape& e) {
    if (where) RenumberWhere(where, e);
    return RenderLocate(relation, where, version_, e);
  }

  int32_t version_;
};

struct Refusal {
  Error err;
  int position = 0;  // 1-based; 0: unknown
};

// Parses the text into its shape. The text goes to the parser as a C string,
// as it goes to the server: both read it up to a NUL.
std::variant<ShapePtr, Refusal> Compile(std::string_view sql) {
  const std::string text(sql);
  PgQueryProtobufParseResult r = pg_query_parse_protobuf(text.c_str());
  if (r.error) {
    Refusal ref{NewError(r.error->message ? r.error->message : "syntax error"), r.error->cursorpos};
    pg_query_free_protobuf_parse_result(r);
    return ref;
  }
  PgQuery__ParseResult* tree = pg_query__parse_result__unpack(
      nullptr, r.parse_tree.len, reinterpret_cast<const uint8_t*>(r.parse_tree.data));
  pg_query_free_protobuf_parse_result(r);
  if (!tree) return Refusal{NewError("sql parser: unreadable parse tree"), 0};
  auto shape = std::make_shared<Shape>();
  Compiler c(tree->version);
  for (size_t i = 0; i < tree->n_stmts; ++i) {
    PgQuery__RawStmt* raw = tree->stmts[i];
    if (!raw || !raw->stmt) continue;
    if (!c.Statement(raw->stmt, *shape)) break;
  }
  pg_query__parse_result__free_unpacked(tree, nullptr);
  return ShapePtr(std::move(shape));
}

SqlContent Build(const EntryShape& e, const pg::Args& args) {
  SqlContent c;
  c.Table = e.table;
  c.Alias = e.alias;
  c.Dml = e.dml;
  if (e.dml == DmlInsert) {
    c.CreateValue.reserve(e.rows.size());
    for (const auto& row : e.rows) {
      std::map<std::string, pg::Value> m;
      for (size_t i = 0; i < row.size(); ++i) m.insert_or_assign(e.columns[i], args[row[i]]);
      c.CreateValue.push_back(std::move(m));
    }
    return c;
  }
  for (const auto& s : e.sets) {
    switch (s.kind) {
      case SetItem::kArg:
        c.UpdateExpr.erase(s.column);
        c.UpdateValue.insert_or_assign(s.column, args[s.arg]);
        break;
      case SetItem::kNull:
        c.UpdateExpr.erase(s.column);
        c.UpdateValue.insert_or_assign(s.column, pg::Null{});
        break;
      case SetItem::kLiteral:
        c.UpdateValue.erase(s.column);
        c.UpdateExpr.insert_or_assign(s.column, s.literal);
        break;
    }
  }
  c.Where = e.where;
  c.WhereArgs.reserve(e.where_args.size());
  for (int a : e.where_args) c.WhereArgs.push_back(args[a]);
  c.Locate = e.locate;
  return c;
}

// Shapes by text, least recently used first out; one lock per shard.
class ShapeCache {
 public:
  static constexpr size_t kShards = 16;

  explicit ShapeCache(size_t capacity) : per_shard_((capacity + kShards - 1) / kShards) {}

  ShapePtr Get(std::string_view text) {
    Shard& s = ShardOf(text);
    std::lock_guard<std::mutex> l(s.mu);
    auto it = s.index.find(text);
    if (it == s.index.end()) return nullptr;
    s.order.splice(s.order.begin(), s.order, it->second);
    return it->second->shape;
  }

  // Keeps shape unless another thread kept one first; returns the one kept.
  ShapePtr Put(std::string_view text, ShapePtr shape) {
    Shard& s = ShardOf(text);
    std::lock_guard<std::mutex> l(s.mu);
    if (auto it = s.index.find(text); it != s.index.end()) return it->second->shape;
    s.order.push_front(Node{std::string(text), shape});
    s.index.emplace(s.order.front().text, s.order.begin());
    if (s.order.size() > per_shard_) {
      s.index.erase(s.order.back().text);
      s.order.pop_back();
    }
    return shape;
  }

 private:
  struct Node {
    std::string text;
    ShapePtr shape;
  };
  struct Shard {
    std::mutex mu;
    std::list<Node> order;  // most recently used first
    std::unordered_map<std::string_view, std::list<Node>::iterator> index;  // views of Node::text
  };
  Shard& ShardOf(std::string_view text) { return shards_[std::hash<std::string_view>()(text) % kShards]; }

  size_t per_shard_;
  Shard shards_[kShards];
};

}  // namespace

struct PostgresParser::Impl {
  ParserOptions opts;
  std::unique_ptr<ShapeCache> cache;

  void WarnSkipped(const std::string& table, const Error& why) const {
    opts.logger->Warnf("statement not captured: table %s: %s", table.empty() ? "-" : table, why.Text());
  }
};

PostgresParser::PostgresParser(ParserOptions opts) : impl_(std::make_unique<Impl>()) {
  if (!opts.logger) opts.logger = lib::log::NewForSubModule("hook/parser");
  if (opts.cache_entries > 0) impl_->cache = std::make_unique<ShapeCache>(opts.cache_entries);
  impl_->opts = std::move(opts);
}

PostgresParser::~PostgresParser() = default;

Result<std::vector<SqlContent>> PostgresParser::Parse(const Context&, std::string_view sql,
                                                       const pg::Args& args) const {
  const bool cacheable = impl_->cache && sql.size() <= impl_->opts.max_cached_text;
  ShapePtr shape = cacheable ? impl_->cache->Get(sql) : nullptr;
  if (!shape) {
    auto compiled = Compile(sql);
    if (auto* ref = std::get_if<Refusal>(&compiled)) {
      // The text may carry literal values: only where it failed and how long it is.
      impl_->opts.logger->Warnf("statement refused: the sql parser cannot read it (at position %d of %d bytes)",
                                ref->position, sql.size());
      return Fail(ref->err);
    }
    shape = std::get<ShapePtr>(std::move(compiled));
    ShapePtr kept = cacheable ? impl_->cache->Put(sql, shape) : shape;
    // Warned by the call that made the shape kept: once per text while it is kept.
    if (kept == shape && shape->failure) impl_->WarnSkipped(shape->failure_table, shape->failure);
    shape = std::move(kept);
  }
  std::vector<SqlContent> out;
  out.reserve(shape->entries.size());
  const int nargs = static_cast<int>(args.size());
  for (const EntryShape& e : shape->entries) {
    if (e.max_arg >= e.min_arg && (e.min_arg < 0 || e.max_arg >= nargs)) {
      if (!shape->warned_args.exchange(true))
        impl_->WarnSkipped(e.table, Errorf("placeholder $%d beyond the %d arguments",
                                           (e.min_arg < 0 ? e.min_arg : e.max_arg) + 1, nargs));
      return out;
    }
    out.push_back(Build(e, args));
  }
  return out;
}

std::shared_ptr<PostgresParser> NewPostgresParser(ParserOptions opts) {
  return std::make_shared<PostgresParser>(std::move(opts));
}

}  // namespace lib::db_hook::postgres_parser
