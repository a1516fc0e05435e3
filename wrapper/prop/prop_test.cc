/*
 * Exercises property loading end to end: the tests write small files into a temporary directory,
 * load them, and check what the getters, the dump, the key check or the error text report. Load
 * gives a test an object of its own, on which the environment tests then call BindEnvs.
 * InitPropsFromFile instead also replaces the process-wide object that Get and the free getters
 * read. That object outlives a single test, so a test that reads it first loads its own file. The
 * extension of the main file picks the parser, so the names passed to Write matter as much as the
 * contents.
 */
#include "wrapper/prop/prop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "lib/log/v2/test_util.h"
#include "wrapper/prop/keys.h"

namespace wrapper::prop {
namespace {

using lib::log::v2::testutil::ScopedEnv;
using lib::log::v2::testutil::TempDir;
using lib::log::v2::testutil::WriteFile;

// GoogleTest builds a new fixture for every test, so dir_ is a new TempDir each time and two tests
// can both write an ok.yaml.
class PropTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    WriteFile(path, text);
    return path;
  }
  // A failed InitFrom is recorded but does not stop the test, because the ASSERT macros need a
  // function returning void. The object is returned either way, so later expectations may fail as
  // a consequence of the first one.
  std::shared_ptr<PropsImpl> Load(const std::string& name, const std::string& text) {
    auto p = std::make_shared<PropsImpl>();
    lib::Error err = p->InitFrom(Write(name, text));
    EXPECT_FALSE(err) << err.Text();
    return p;
  }
  TempDir dir_;
};

TEST_F(PropTest, OverridesMergeInOrderInTheMainFormat) {
  // Parsed as YAML although the name ends in .json.
  std::string x = Write("x.json", "db:\n  host: b\n  user: ux\n");
  std::string y = Write("y.yaml", "db:\n  host: c\n  name: n\nextra: 1\n");
  // The list starts with a comma and names a file that does not exist; the empty entry and the
  // missing file are both skipped without an error. db.host then goes from a to b to c, while
  // db.user stops at ux because y.yaml does not set it.
  auto p = Load("main.yaml", "overrides: \"," + (dir_ / "missing.yaml") + "," + x + "," + y +
                                 "\"\ndb:\n  host: a\n  port: 5432\n  user: u\n");
  EXPECT_EQ(p->GetString("db.host"), "c");     // the last file wins
  EXPECT_EQ(p->GetString("db.user"), "ux");
  EXPECT_EQ(p->GetInt("db.port"), 5432);       // kept from the main file
  EXPECT_EQ(p->GetString("db.name"), "n");
  EXPECT_EQ(p->GetInt("extra"), 1);
}

TEST_F(PropTest, InitFailures) {
  std::string none = dir_ / "none.yaml";
  // A missing main file is an error, unlike a missing override, which is skipped.
  auto r = InitPropsFromFile(none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "init from " + none + " failed: stat " + none + " failed: No such file or directory");

  // The content would be harmless in other formats, so the extension alone decides the failure,
  // and the message quotes it.
  for (const char* ext : {"hcl", "tfvars", "conf"}) {
    std::string f = Write(std::string("a.") + ext, "a = 1\n");
    auto u = InitPropsFromFile(f);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(),
              "init from " + f + " failed: Unsupported Config Type \"" + ext + "\"");
  }

  // A directory exists, so it is not skipped like a missing override; the failure comes from
  // reading it.
  std::filesystem::create_directories(dir_ / "adir");
  std::string main = Write("m.yaml", "overrides: " + (dir_ / "adir") + "\n");
  auto d = InitPropsFromFile(main);
  ASSERT_FALSE(d.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open because it comes from the layer below.
  EXPECT_EQ(d.error().Text().rfind("init from " + main + " failed: read file " + (dir_ / "adir") + " failed: ", 0),
            0u)
      << d.error().Text();

  // The list is never closed, so the override is read but does not parse. The .txt extension plays
  // no part, since overrides use the main file's format.
  std::string bad = Write("bad.txt", "a: [\n");
  std::string main2 = Write("m2.yaml", "overrides: " + bad + "\n");
  auto b = InitPropsFromFile(main2);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text().rfind("init from " + main2 + " failed: merge config failed " + bad + ": ", 0), 0u)
      << b.error().Text();

  // Only the failure is checked here, not the wording of the JSON parser's message.
  auto parse = InitPropsFromFile(Write("p.json", "{nope"));
  ASSERT_FALSE(parse.has_value());

  // The process-wide object is only replaced by a success.
  auto ok = InitPropsFromFile(Write("good.yaml", "marker: here\n"));
  ASSERT_TRUE(ok.has_value());
  // This has to run after the successful load: the failed call must leave the earlier object in
  // place, which the marker and the pointer comparison below then show.
  EXPECT_FALSE(InitPropsFromFile(none).has_value());
  EXPECT_EQ(Get()->GetString("marker"), "here");
  EXPECT_EQ(Get(), *ok);
}

TEST_F(PropTest, BoundDirectoriesAndEnvironmentOverride) {
  // The first two variables are reached through names given under path.env in the file.
  // APP_DB_HOST and DB_HOST are reached only by the automatic override, with and without a prefix.
  // ENV_OVERRIDE_ENABLE is the name the switch itself would have if it could be set from the
  // environment.
  ScopedEnv log("UR_PROP_TEST_LOG", "/from/env");
  ScopedEnv data("UR_PROP_TEST_DATA", "");
  ScopedEnv host("APP_DB_HOST", "env-host");
  ScopedEnv bare("DB_HOST", "bare-host");
  ScopedEnv sw("ENV_OVERRIDE_ENABLE", "true");
  auto p = Load("c.yaml",
                "path:\n  log: /from/file\n  data: /data/file\n  workspace: /ws\n"
                "  env:\n    log: UR_PROP_TEST_LOG\n    data: UR_PROP_TEST_DATA\n"
                "db:\n  host: file-host\n");
  p->BindEnvs();
  // path.env.log names the variable UR_PROP_TEST_LOG, and its value replaces the one in the file.
  EXPECT_EQ(p->GetString("path.log"), "/from/env");
  EXPECT_EQ(p->GetString("path.data"), "/data/file");  // empty variable: the file's value
  EXPECT_EQ(p->GetString("path.workspace"), "/ws");    // empty naming key
  // The switch itself comes from the files only.
  EXPECT_EQ(p->GetString("db.host"), "file-host");

  // With the override enabled and the prefix app, a key is upper-cased, its dots become
  // underscores and the prefix goes in front: db.host is looked up as APP_DB_HOST.
  auto q = Load("d.yaml",
                "env:\n  override:\n    enable: true\n    prefix: app\n"
                "path:\n  log: /from/file\n  env:\n    log: UR_PROP_TEST_LOG\n"
                "db:\n  host: file-host\n");
  q->BindEnvs();
  EXPECT_EQ(q->GetString("db.host"), "env-host");
  ::setenv("APP_DB_HOST", "changed", 1);  // read at every access
  EXPECT_EQ(q->GetString("db.host"), "changed");
  // Neither the file nor the environment has this key yet. Once APP_DB_OTHER exists, the variable
  // alone makes the key count as set.
  EXPECT_TRUE(q->IsSet("db.other") == false);
  {
    ScopedEnv other("APP_DB_OTHER", "x");
    EXPECT_TRUE(q->IsSet("db.other"));
  }
  // The automatic variable comes before the bound one.
  {
    ScopedEnv auto_log("APP_PATH_LOG", "/auto");
    EXPECT_EQ(q->GetString("path.log"), "/auto");
  }
  // Leaving the block removed APP_PATH_LOG, so the bound variable shows again, still ahead of the
  // file's value.
  EXPECT_EQ(q->GetString("path.log"), "/from/env");
  // An explicit value wins over everything.
  q->Set("db.host", "set");
  // The odd spelling shows that lookups ignore the case of the key.
  EXPECT_EQ(q->GetString("DB.Host"), "set");

  // Without a prefix the variable is plain DB_HOST; APP_DB_HOST is still set at this point and
  // must be ignored.
  auto r = Load("e.yaml", "env:\n  override:\n    enable: true\ndb:\n  host: file-host\n");
  r->BindEnvs();
  EXPECT_EQ(r->GetString("db.host"), "bare-host");
}

TEST_F(PropTest, ConversionTable) {
  // The unquoted values reach the tree with a type, while the quoted one and those set from text
  // below must be converted when read. The two paths differ: the number 2.5 reads as the integer
  // 2, but the text "12.5" reads as 0.
  auto p = Load("t.yaml",
                "typed_int: 42\ntyped_float: 2.5\ntyped_true: true\ntyped_zero: 0\n"
                "quoted: \"0x10\"\nlist: [a, b]\nsection:\n  k: v\n"
                "nulls: ~\nbig: 9223372036854775807\n");
  struct BoolCase {
    const char* text;
    bool want;
  };
  // Only the listed spellings of true count. Mixed case such as tRue, other words such as yes, and
  // empty text give false rather than an error.
  for (BoolCase c : {BoolCase{"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true},
                     {"True", true}, {"0", false}, {"f", false}, {"FALSE", false}, {"yes", false},
                     {"tRue", false}, {"", false}}) {
    p->Set("b", c.text);
    EXPECT_EQ(p->GetBool("b"), c.want) << c.text;
  }
  struct IntCase {
    const char* text;
    int64_t want;
  };
  // The prefix picks the base: 0x1F is 31, and 017 is octal, 1 * 8 + 7 = 15, which is why 08 is no
  // number at all. A fraction is accepted only if it is all zeros and not empty, so 12.0 gives 12
  // but "12." gives 0. Spaces, trailing letters and overflow also give 0; the smallest int64_t
  // still fits.
  for (IntCase c : {IntCase{"12", 12}, {"-12", -12}, {"+7", 7}, {"0x1F", 31}, {"-0x10", -16},
                    {"017", 15}, {"0", 0}, {"12.000", 12}, {"12.0", 12}, {"12.5", 0}, {"12.", 0},
                    {"12abc", 0}, {"abc", 0}, {" 12", 0}, {"08", 0},
                    {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN}}) {
    p->Set("i", c.text);
    EXPECT_EQ(p->GetInt("i"), c.want) << c.text;
  }
  EXPECT_EQ(p->GetInt("typed_int"), 42);
  EXPECT_EQ(p->GetString("typed_int"), "42");
  EXPECT_EQ(p->GetInt("typed_float"), 2);
  EXPECT_EQ(p->GetString("typed_float"), "2.5");
  EXPECT_TRUE(p->GetBool("typed_true"));
  EXPECT_EQ(p->GetString("typed_true"), "true");
  EXPECT_EQ(p->GetInt("typed_true"), 1);
  EXPECT_FALSE(p->GetBool("typed_zero"));
  // A typed number is true when it is not zero, although the text "42" is not among the accepted
  // spellings.
  EXPECT_TRUE(p->GetBool("typed_int"));
  EXPECT_EQ(p->GetInt("quoted"), 16);  // a quoted YAML scalar is text
  EXPECT_EQ(p->GetInt("big"), INT64_MAX);
  // Lists and sections have no text form for GetString, yet a section counts as set. A null counts
  // as not set, just like a missing key.
  EXPECT_EQ(p->GetString("list"), "");
  EXPECT_EQ(p->GetString("section"), "");
  EXPECT_TRUE(p->IsSet("section"));
  EXPECT_FALSE(p->IsSet("nulls"));
  EXPECT_EQ(p->GetString("missing"), "");
  EXPECT_EQ(p->GetInt("missing"), 0);
  EXPECT_FALSE(p->GetBool("missing"));
  EXPECT_FALSE(p->IsSet("missing"));
  p->Set("n", 5);
  EXPECT_EQ(p->GetString("n"), "5");
  p->Set("d", 0.25);
  EXPECT_EQ(p->GetString("d"), "0.25");
  p->Set("flag", true);
  EXPECT_EQ(p->GetString("flag"), "true");
}

TEST_F(PropTest, DumpSortsAndRedacts) {
  auto p = Load("dump.yaml", "b: 1\na:\n  c: x\n");
  EXPECT_EQ(p->Dump(), "a.c=x\nb=1\n");

  // The names probe the redaction rule: support.keyvane contains "key" but is shown, and the empty
  // vault.key is shown as empty so that an unset secret can be noticed. B is listed as b with its
  // value unchanged, and _x comes first because an underscore sorts before lower-case letters in
  // ASCII.
  auto s = Load("s.yaml",
                "db:\n  password: hunter2\n  host: h\napi_key: k1\naccess_token: t1\n"
                "vault:\n  secret: s\n  key: \"\"\nsupport:\n  keyvane: true\nlist: [1, 2]\n"
                "B: upper\n_x: under\nlog:\n  mask_salt: pepper\n");
  EXPECT_EQ(s->Dump(),
            "_x=under\naccess_token=<redacted>\napi_key=<redacted>\nb=upper\ndb.host=h\n"
            "db.password=<redacted>\nlist=[1 2]\nlog.mask_salt=<redacted>\nsupport.keyvane=true\nvault.key=\n"
            "vault.secret=<redacted>\n");
  s->BindEnvs();
  std::string with_bound = s->Dump();
  // The file has no path section, so this line appears only because BindEnvs made path.data a
  // known key. The leading line break makes the match start at a line's beginning.
  EXPECT_NE(with_bound.find("\npath.data=\n"), std::string::npos) << with_bound;
}

TEST_F(PropTest, OtherFormats) {
  // Keys are lower-cased when loaded and again when looked up, so DB in the file, db.host and
  // DB.PORT all meet.
  auto j = Load("c.json", R"({"DB": {"Host": "jh", "port": 5432, "ssl": true}, "f": 1.5})");
  EXPECT_EQ(j->GetString("db.host"), "jh");
  EXPECT_EQ(j->GetInt("DB.PORT"), 5432);
  EXPECT_TRUE(j->GetBool("db.ssl"));
  EXPECT_EQ(j->GetString("f"), "1.5");

  // A TOML table header such as [db.pool] gives the same nested sections as a dotted key.
  auto t = Load("c.toml", "top = 'x'\n[db]\nhost = \"th\"\nport = 5432\n[db.pool]\nsize = 4\n");
  EXPECT_EQ(t->GetString("top"), "x");
  EXPECT_EQ(t->GetString("db.host"), "th");
  EXPECT_EQ(t->GetInt("db.pool.size"), 4);

  // A semicolon after a space starts a comment, but the # inside the URL and the semicolon inside
  // quotes belong to the value.
  auto i = Load("c.ini", "top = 1\n; comment\n[db]\nhost = ih ; note\nurl = http://a#b\nq = \"quoted ; text\"\n");
  EXPECT_EQ(i->GetInt("top"), 1);
  EXPECT_EQ(i->GetString("db.host"), "ih");
  EXPECT_EQ(i->GetString("db.url"), "http://a#b");
  EXPECT_EQ(i->GetString("db.q"), "quoted ; text");

  for (const char* ext : {"properties", "props", "prop"}) {
    auto pr = Load(std::string("c.") + ext,
                   "# comment\n! also\ndb.host = ph\ndb.port: 5432\nlong = a \\\n    b\nesc=x\\ty\\u0041\n");
    EXPECT_EQ(pr->GetString("db.host"), "ph") << ext;
    EXPECT_EQ(pr->GetInt("db.port"), 5432) << ext;
    EXPECT_EQ(pr->GetString("long"), "a b") << ext;
    EXPECT_EQ(pr->GetString("esc"), "x\tyA") << ext;
  }

  for (const char* name : {"c.env", "c.dotenv"}) {
    // An underscore does not split a key, so DB_HOST becomes db_host and not db.host. The
    // double-quoted value decodes \n, and comments after a value are dropped.
    auto e = Load(name, "# comment\nexport DB_HOST=eh\nQUOTED=\"a b\\n\" # c\nSINGLE='x y'\nPLAIN=v # note\n");
    EXPECT_EQ(e->GetString("db_host"), "eh") << name;
    EXPECT_EQ(e->GetString("quoted"), "a b\n") << name;
    EXPECT_EQ(e->GetString("single"), "x y") << name;
    EXPECT_EQ(e->GetString("plain"), "v") << name;
  }
}

TEST_F(PropTest, ProcessWideGettersAndJsonRpcOptions) {
  // The free getters below read the process-wide object, hence InitPropsFromFile rather than Load.
  auto r = InitPropsFromFile(Write("g.yaml",
                                   "path:\n  data: /d\n  static: /s\nuser:\n  asset:\n    serve: brellin\n"
                                   "log:\n  json_rpc_enable: true\n  json_rpc_target: \"\"\n"
                                   "  json_rpc_exclude: \"a,,b\"\n  json_rpc_output: 3\n"
                                   "port:\n  http: \"8080\"\nface:\n  process:\n    memory_limit: 0\n"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(GetDataDir(), "/d");
  // Not in the file: the temporary directory is derived from path.data.
  EXPECT_EQ(GetTmpDir(), "/d/tmp");
  EXPECT_EQ(GetStatic(), "/s");
  EXPECT_EQ(GetHttpPort(), 8080);
  EXPECT_TRUE(IsServeBrellin());
  EXPECT_FALSE(IsLogDebug());
  auto o = GetJsonRpcLogOptions();
  EXPECT_TRUE(o.EnableLog);
  // An empty target means no filter, so the optional stays empty instead of holding one empty
  // name. In the exclude list the empty middle item is kept.
  EXPECT_FALSE(o.TargetMethod.has_value());
  ASSERT_TRUE(o.ExcludeMethod.has_value());
  EXPECT_EQ(*o.ExcludeMethod, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(o.Output, 3);
  // The file sets the limit to 0, which is treated like a missing value: the default, 500 * 1024 *
  // 1024 bytes, is returned.
  EXPECT_EQ(GetIntOr(*Get(), keys::kFaceProcessMemoryLimit, keys::kDefaultFaceProcessMemoryLimit),
            524288000);
  EXPECT_EQ(GetStringOr(*Get(), keys::kAccessApi, keys::kDefaultAccessApi), "http://127.0.0.1:12080");
  EXPECT_EQ(GetStringOr(*Get(), keys::kPathData, "x"), "/d");
}

// Files that would hang the start, fill the memory or overflow the stack end
// in one error.
TEST_F(PropTest, OnlySmallRegularFilesWithBoundedValuesAreRead) {
  std::string fifo = dir_ / "fifo.yaml";
  // Opening a FIFO for reading normally blocks until a writer appears, so the loader must reject
  // it by file type before opening it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nine levels of nine aliases of the item: about 387 million values once expanded.
  auto bomb = [](const std::string& item) {
    std::string out = "a: &a [" + item;
    for (int i = 1; i < 9; ++i) out += "," + item;
    out += "]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
      std::string prev = std::string(",*") + static_cast<char>(c - 1);
      // Each further key holds nine aliases of the one before it, so b is [*a,*a,...]. The substr
      // drops the comma in front of the first alias.
      out += std::string(1, c) + ": &" + c + " [" + prev.substr(1);
      for (int i = 1; i < 9; ++i) out += prev;
      out += "]\n";
    }
    return out;
  };
  std::string text_bomb = Write("bomb.yaml", bomb("x"));
  // Empty lists carry no text, so this variant runs into the limit on the number of values, while
  // the text variant runs into the limit on bytes.
  std::string empty_bomb = Write("empty_bomb.yaml", bomb("[]"));
  // The text alone is one byte over 1 MiB, so the size check fails whatever the quotes and the key
  // add.
  std::string big = Write("big.yaml", "k: \"" + std::string((1 << 20) + 1, 'x') + "\"\n");
  // One large text aliased twenty times: few values, 21 times the file's bytes.
  std::string aliased_text = "big: &big " + std::string(64 << 10, 'x') + "\n";
  // The file stays near 64 KiB, well under the size limit, but expands to 21 * 65536 = 1376256
  // bytes of text. Only the byte limit can catch it.
  for (int i = 0; i < 20; ++i) aliased_text += "copy" + std::to_string(i) + ": *big\n";
  std::string aliased = Write("aliased.yaml", aliased_text);
  // Anchors inside anchors: each remembered copy is memory as well.
  std::string nested_text = "k: ";
  // Twenty anchors enclose the same 4096 bytes, so remembering each one costs about 20 * 4096 =
  // 81920 bytes for a file of some 4 KiB. Twenty levels stay well within the depth limit.
  for (int i = 0; i < 20; ++i) nested_text += "&n" + std::to_string(i) + " [";
  nested_text += std::string(4096, 'y') + std::string(20, ']') + "\n";
  std::string nested = Write("nested.yaml", nested_text);
  // Builds a key of the given number of parts: deep_key(".", 3) is k.k.k. The separator varies
  // because TOML allows spaces around the dots.
  auto deep_key = [](const char* sep, int parts) {
    std::string key = "k";
    for (int i = 1; i < parts; ++i) key += std::string(sep) + "k";
    return key;
  };
  const std::string bytes = "While parsing config: yaml: the values take more than ";
  struct Case {
    std::string main, want;
  };
  // The depth cases sit just past the limit or far beyond it. The ini section and key count
  // together, 60 + 5 = 65, and each of the 40 inline TOML tables adds two levels through a.b. The
  // longest keys take about 600000 bytes, below the file size limit, so that the depth check is
  // what rejects them.
  const std::vector<Case> cases = {
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {big, "read " + big + ": larger than 1048576 bytes"},
      {text_bomb, bytes},
      {empty_bomb, "While parsing config: yaml: more than 100000 values"},
      {aliased, bytes},
      {nested, bytes},
      {Write("self.yaml", "a: &a [*a]\n"), "While parsing config: yaml: line 1, column 8: an alias refers to the node that holds it"},
      {Write("self_map.yaml", "x: 1\nm: &m\n  inner: *m\n"),
       "While parsing config: yaml: line 3, column 10: an alias refers to the node that holds it"},
      {Write("via_overrides.yaml", "overrides: " + text_bomb + "\n"), "merge config failed " + text_bomb + ": " + bytes},
      {Write("fifo_overrides.yaml", "overrides: " + fifo + "\n"),
       "read file " + fifo + " failed: read " + fifo + ": not a regular file"},
      // Far more sections than any file has; a few hundred thousand would
      // overflow the stack of the tree's walks and of toml++.
      {Write("deep.yaml", deep_key(".", 65) + ": 1\n"), "While parsing config: yaml: keys nested deeper than 64 levels"},
      {Write("deep_nest.yaml", "a: " + std::string(65, '[') + std::string(65, ']') + "\n"),
       "While parsing config: yaml: keys nested deeper than 64 levels"},
      {Write("deep.json", "{\"" + deep_key(".", 65) + "\": 1}"), "While parsing config: json: keys nested deeper than 64 levels"},
      {Write("deep.properties", deep_key(".", 300000) + "=1\n"),
       "While parsing config: properties: line 1: keys nested deeper than 64 levels"},
      {Write("deep.ini", "[" + deep_key(".", 60) + "]\n" + deep_key(".", 5) + " = 1\n"),
       "While parsing config: ini: line 2: keys nested deeper than 64 levels"},
      {Write("deep.env", deep_key(".", 300000) + "=1\n"), "While parsing config: dotenv: line 1: keys nested deeper than 64 levels"},
      {Write("deep.toml", deep_key(" . ", 100000) + " = 1\n"), "While parsing config: toml: keys nested deeper than 64 levels"},
      {Write("deep_inline.toml", "x = " + [] { std::string s; for (int i = 0; i < 40; ++i) s += "{a.b = "; return s; }() +
                                     "1" + std::string(40, '}') + "\n"),
       "While parsing config: toml: keys nested deeper than 64 levels"},
      {Write("deep_table.toml", "[" + deep_key(".", 300000) + "]\nx = 1\n"),
       "While parsing config: toml: keys nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // Uses InitPropsFromFile because the expected texts include the "init from" prefix it adds.
    auto r = InitPropsFromFile(c.main);
    ASSERT_FALSE(r) << c.main;
    EXPECT_EQ(r.error().Text().rfind("init from " + c.main + " failed: " + c.want, 0), 0u) << r.error().Text();
  }
  // What stays within the limits reads: aliases, dots in strings, 64 levels.
  auto ok = Load("ok.yaml", "base: &b {host: h, port: 1}\ndb: *b\nlist: &l [a, b]\nagain: *l\n" + deep_key(".", 64) +
                                ": deep\n");
  EXPECT_EQ(ok->GetString("db.host"), "h");
  EXPECT_EQ(ok->GetString(deep_key(".", 64)), "deep");
  // The many dots in the string, the quoted key and the comment must not count as nesting. The
  // table has 63 parts and x adds one, which makes exactly 64.
  auto toml = Load("ok.toml", "a = \"1.2.3.4.5.6.7.8.9." + std::string(200, '.') + "\"\n'q.u.o.t.e.d' = 2\n# " +
                                  std::string(200, '.') + "\n[" + deep_key(".", 63) + "]\nx = 1.5\n");
  // 18 characters of digits and dots plus the 200 dots that follow.
  EXPECT_EQ(toml->GetString("a").size(), 218u);
  EXPECT_EQ(toml->GetString(deep_key(".", 63) + ".x"), "1.5");
}

TEST_F(PropTest, UnknownKeysAndValuesThatDoNotConvertAreNamed) {
  auto p = Load("k.yaml",
                "db:\n  encrypt: true\n  encrypted: yes\n  host: h\n  port: [1, 2]\n  password: [secret]\n"
                "port:\n  http: 80a\nlog:\n  debug: \"False\"\n  json_rpc_output: \"0x10\"\n"
                "user:\n  event:\n    enabled: {on: 1}\n    other: 1\nface:\n  process:\n    memory_limit: 0\n"
                "cleanup:\n  enabled: 2\n  timeout_minutes: 1.5\nhttp:\n  print_params: \"\"\n");
  // The check is stricter than the getters: 2 is reported for a boolean and 1.5 for an integer,
  // though typed numbers convert when read. Quoted "False", "0x10" and the empty print_params
  // pass. The entry below user.event.enabled is not listed as unknown, since its parent is already
  // reported.
  auto check = p->CheckKeys();
  EXPECT_EQ(check.unknown, "unknown keys, not read by the service: db.encrypt, user.event.other");
  // In the order of the key table; a list or section shows no value (a password's would be a secret).
  EXPECT_EQ(check.mistyped,
            "values that do not convert: user.event.enabled (a section where a boolean is read), "
            "db.port (a list where a text is read), db.password (a list where a text is read), "
            "db.encrypted=\"yes\" (not a boolean), port.http=\"80a\" (not an integer), "
            "cleanup.enabled=\"2\" (not a boolean), cleanup.timeout_minutes=\"1.5\" (not an integer)");
  auto ok = Load("ok.yaml",
                 "db:\n  host: h\n  encrypted: true\n  port: 5432\nport:\n  http: \"8080\"\n"
                 "log:\n  debug: 0\n  json_rpc_output: 2.0\ntest:\n  api:\n    enabled: F\n");
  // Nothing to report gives empty texts, not a heading with an empty list. F, 0 and 2.0 show that
  // short, numeric and whole-valued forms are accepted.
  check = ok->CheckKeys();
  EXPECT_EQ(check.unknown, "");
  EXPECT_EQ(check.mistyped, "");
  // The value the readers get counts, whichever source gives it.
  ScopedEnv sw("DB_ENCRYPTED", "maybe");
  // The file's own value would convert, so the report can only come from the variable.
  auto env = Load("env.yaml", "env:\n  override:\n    enable: true\ndb:\n  encrypted: true\n");
  env->BindEnvs();
  EXPECT_EQ(env->CheckKeys().mistyped, "values that do not convert: db.encrypted=\"maybe\" (not a boolean)");
}

}  // namespace
}  // namespace wrapper::prop
