#include "integrations/backup/dump_screen.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <vector>

#include "core/text.h"

namespace corvance::dump_screen {

namespace {

using text::lower;

// Functions that reach the server's files, programs or other sessions, or
// change the running configuration. Large objects are fine: pg_dump writes
// them with lo_create/lo_open/lowrite, all inside the database.
const std::set<std::string> kForbiddenFunctions = {
    "pg_read_file",        "pg_read_binary_file",    "pg_ls_dir",           "pg_stat_file",
    "pg_ls_logdir",        "pg_ls_waldir",           "pg_ls_tmpdir",        "pg_ls_archive_statusdir",
    "pg_ls_logicalsnapdir", "pg_ls_logicalmapdir",   "pg_ls_replslotdir",   "pg_file_write",
    "pg_file_rename",      "pg_file_unlink",         "pg_file_sync",        "pg_logdir_ls",
    "lo_import",           "lo_export",              "pg_reload_conf",      "pg_rotate_logfile",
    "pg_promote",          "pg_terminate_backend",   "pg_cancel_backend",   "dblink",
    "dblink_exec",         "dblink_connect",         "dblink_connect_u",    "dblink_send_query",
    // These run a query handed over as text, out of sight of the screen.
    "query_to_xml",        "query_to_xmlschema",     "query_to_xml_and_xmlschema", "cursor_to_xml",
    "ts_stat",
};

// Words a function body of this system never holds. Its triggers (and any
// function the dump brings) later run under the server's own login, which
// may be a superuser: so no dynamic SQL, no COPY, no statements on roles,
// settings or schema, and no system catalogs or server functions (pg_*)
// beyond the one the triggers use.
const std::set<std::string> kBodyWords = {
    "copy",  "execute", "role",  "user", "authorization", "system", "extension", "language", "grant",
    "revoke", "alter",  "create", "drop", "do",           "load",   "set_config", "reset",   "security",
};
const std::set<std::string> kBodyPgNames = {"pg_catalog", "pg_current_xact_id"};

// Languages a function in a backup may be written in: both run inside the
// database with the rights of whoever calls them.
const std::set<std::string> kLanguages = {"sql", "plpgsql"};

struct Tok {
  enum Kind { Word, Quoted, String, Body, Punct } kind;
  std::string text;  // words lower-cased; quoted names and literals as written
};

bool ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
// What may continue an identifier (the server's rule: "$" and digits too),
// so "a$$b" stays one name and never opens a dollar quote.
bool ident_cont(unsigned char c) { return ident_start(c) || std::isdigit(c) || c == '$'; }

std::string what_of(const std::string& statement) { return "the statement " + statement; }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Scanner {
 public:
  Report run(std::istream& in) {
    Report rep;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (copy_rows_ > 0) {
        if (line == "\\.") {
          --copy_rows_;
          copy_is_version_ = false;
        } else if (copy_is_version_ && !rep.revision) {
          rep.revision = line.substr(0, line.find('\t'));
        }
        continue;
      }
      if (state_ == State::Normal && toks_.empty() && word_.empty() && line == kCompleteLine) {
        complete_ = true;
        continue;
      }
      if (auto bad = scan_line(line)) {
        rep.refusal = *bad;
        return rep;
      }
    }
    flush_word();
    if (copy_rows_ == 0 && state_ == State::Normal && !toks_.empty()) {
      // psql sends a last statement without ";" at the end of its input.
      complete_ = false;
      if (auto bad = end_statement()) {
        rep.refusal = *bad;
        return rep;
      }
    }
    if (!complete_ || state_ != State::Normal || copy_rows_ > 0)
      rep.refusal =
          "Refusing to restore: the backup is incomplete (it does not end with pg_dump's completion line), "
          "so it was probably cut short while it was made, copied or uploaded.";
    return rep;
  }

 private:
  enum class State { Normal, Single, Escaped, Double, Dollar, Block };

  std::optional<std::string> scan_line(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const unsigned char u = static_cast<unsigned char>(c);
      switch (state_) {
        case State::Single:
          quoted_char(s, i, '\'', Tok::String);
          continue;
        case State::Escaped:
          if (c == '\\') {
            if (i + 1 < s.size()) lit_ += s[++i];
          } else {
            quoted_char(s, i, '\'', Tok::String);
          }
          continue;
        case State::Double:
          quoted_char(s, i, '"', Tok::Quoted);
          continue;
        case State::Dollar:
          if (s.compare(i, tag_.size(), tag_) == 0) {
            i += tag_.size() - 1;
            push(Tok::Body, lit_);
          } else {
            lit_ += c;
          }
          continue;
        case State::Block:
          if (c == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            ++i;
            if (--depth_ == 0) state_ = State::Normal;
          } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            ++i;
            ++depth_;
          }
          continue;
        case State::Normal:
          break;
      }
      if (!word_.empty() && ident_cont(u)) {
        word_ += c;
        continue;
      }
      const bool after_word = !word_.empty();
      flush_word();
      if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') break;  // the rest of the line
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        state_ = State::Block;
        depth_ = 1;
        ++i;
        continue;
      }
      if (c == '\'') {
        // E'...' (either case, right after the letter) honours backslash
        // escapes; every other literal takes a backslash as it stands.
        bool escaped = after_word && toks_.back().text == "e";
        if (escaped) toks_.pop_back();
        open(escaped ? State::Escaped : State::Single);
        continue;
      }
      if (c == '"') {
        open(State::Double);
        continue;
      }
      if (c == '$') {
        std::size_t j = i + 1;
        if (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])))
          while (j < s.size() && ident_cont(static_cast<unsigned char>(s[j])) && s[j] != '$') ++j;
        if (j < s.size() && s[j] == '$' && (j == i + 1 || !std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
          tag_ = s.substr(i, j - i + 1);
          open(State::Dollar);
          i = j;
          continue;
        }
        push(Tok::Punct, "$");
        continue;
      }
      if (c == '\\' && collect_) {
        push(Tok::Punct, "\\");
        continue;
      }
      if (c == '\\') {
        std::size_t j = i + 1;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        std::string name = s.substr(i + 1, j - i - 1);
        // Only what pg_dump itself writes: at the start of a line, with one
        // plain key. psql would expand backquotes in arguments, and read
        // anything after "\\" as statements.
        std::string key = text::trim(std::string_view(s).substr(j));
        bool plain_key = !key.empty() && std::all_of(key.begin(), key.end(), [](char k) {
          return std::isalnum(static_cast<unsigned char>(k));
        });
        if (i == 0 && plain_key && (name == "restrict" || name == "unrestrict")) {
          if (name == "restrict") complete_ = false;
          return std::nullopt;
        }
        return "Refusing to restore: the backup contains the command \\" + name +
               ", which backups made by this software never hold.";
      }
      if (ident_start(u) || std::isdigit(u)) {
        word_ += c;
        continue;
      }
      if (std::isspace(u)) continue;
      if (c == ';' && !collect_) {
        if (auto bad = end_statement()) return bad;
        continue;
      }
      push(Tok::Punct, std::string(1, c));
    }
    flush_word();
    return std::nullopt;
  }

  // One character inside quotes: a doubled quote stands for itself, a
  // single one ends the token.
  void quoted_char(const std::string& s, std::size_t& i, char quote, Tok::Kind kind) {
    if (s[i] != quote) {
      lit_ += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == quote) {
      lit_ += quote;
      ++i;
    } else {
      push(kind, lit_);
    }
  }

  void open(State s) {
    state_ = s;
    lit_.clear();
  }

  void push(Tok::Kind kind, std::string text) {
    toks_.push_back(Tok{kind, std::move(text)});
    state_ = State::Normal;
    complete_ = false;
  }

  void flush_word() {
    if (word_.empty()) return;
    push(Tok::Word, lower(word_));
    word_.clear();
  }

  // ---- judging one statement

  std::string word(std::size_t i) const {
    return i < toks_.size() && toks_[i].kind == Tok::Word ? toks_[i].text : std::string();
  }
  // The name a token stands for: words and quoted names.
  std::optional<std::string> name(std::size_t i) const {
    if (i >= toks_.size()) return std::nullopt;
    if (toks_[i].kind == Tok::Word) return toks_[i].text;
    if (toks_[i].kind == Tok::Quoted) return toks_[i].text;
    return std::nullopt;
  }
  // A setting's value: a word or a literal, lower-cased.
  std::string value(std::size_t i) const {
    if (i < toks_.size() && (toks_[i].kind == Tok::Word || toks_[i].kind == Tok::String))
      return lower(toks_[i].text);
    return std::string();
  }
  bool punct(std::size_t i, const char* p) const {
    return i < toks_.size() && toks_[i].kind == Tok::Punct && toks_[i].text == p;
  }

  std::optional<std::string> end_statement() {
    flush_word();
    std::optional<std::string> why = judge();
    toks_.clear();
    if (why)
      return "Refusing to restore: the backup contains " + *why +
             ", which backups made by this software never hold.";
    return std::nullopt;
  }

  // The words of a function body outside its own literals and comments,
  // nested bodies included, read by the same rules as the script.
  static void body_words(const std::string& body, std::vector<std::string>& out, int depth = 0) {
    Scanner sc;
    sc.collect_ = true;
    std::size_t start = 0;
    while (start <= body.size()) {
      std::size_t nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      sc.scan_line(body.substr(start, nl - start));
      start = nl + 1;
    }
    sc.flush_word();
    // An unterminated literal or comment hides the rest: count it as a
    // word nobody may use.
    if (sc.state_ != State::Normal) out.push_back("do");
    for (const Tok& t : sc.toks_) {
      if (t.kind == Tok::Word || t.kind == Tok::Quoted) out.push_back(t.text);
      if (t.kind == Tok::Body) {
        if (depth < 8) body_words(t.text, out, depth + 1);
        else out.push_back("do");
      }
    }
  }

  static std::optional<std::string> body_refusal(const std::string& body) {
    std::vector<std::string> words;
    body_words(body, words);
    for (const auto& w : words) {
      const std::string l = lower(w);
      if (kBodyWords.count(l) || kForbiddenFunctions.count(l) ||
          (l.rfind("pg_", 0) == 0 && !kBodyPgNames.count(l)) || l.rfind("lo_", 0) == 0 ||
          l.rfind("dblink", 0) == 0)
        return "a function whose body uses " + w;
    }
    return std::nullopt;
  }

  static bool body_mentions_forbidden(const std::string& body) {
    std::string w;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      unsigned char c = i < body.size() ? static_cast<unsigned char>(body[i]) : ' ';
      if (ident_cont(c) && c != '$') {
        w += static_cast<char>(std::tolower(c));
      } else {
        if (kForbiddenFunctions.count(w)) return true;
        w.clear();
      }
    }
    return false;
  }

  std::optional<std::string> judge() {
    if (toks_.empty()) return std::nullopt;
    for (std::size_t i = 0; i < toks_.size(); ++i) {
      const Tok& t = toks_[i];
      if ((t.kind == Tok::Word || t.kind == Tok::Quoted) && kForbiddenFunctions.count(t.text))
        return "a call of " + t.text + ", which reaches the database server's files or processes";
      if ((t.kind == Tok::Body || t.kind == Tok::String) && body_mentions_forbidden(t.text))
        return "a function body that reaches the database server's files or processes";
      // pg_dump sets the search path this way; the same function could
      // switch the role or any other setting.
      if ((t.kind == Tok::Word || t.kind == Tok::Quoted) && t.text == "set_config" &&
          !(punct(i + 1, "(") && i + 2 < toks_.size() && toks_[i + 2].kind == Tok::String &&
            lower(toks_[i + 2].text) == "search_path"))
        return "a call of set_config other than for the search path";
    }
    const std::string w0 = word(0), w1 = word(1);
    if (w0 == "do") return what_of("DO (an anonymous code block)");
    if (w0 == "load") return what_of("LOAD (a server library)");
    if (w0 == "alter" && w1 == "system") return what_of("ALTER SYSTEM");
    if (w0 == "import" && w1 == "foreign") return what_of("IMPORT FOREIGN SCHEMA");
    if (w0 == "copy") return judge_copy();
    if (w0 == "set") return judge_set();
    const std::string n1 = lower(name(1).value_or(""));
    if (w0 == "reset" && (n1 == "role" || n1 == "session" || n1 == "session_authorization"))
      return what_of("RESET " + n1);
    if (w0 == "grant" || w0 == "revoke") {
      bool on = false;
      for (std::size_t i = 1; i < toks_.size(); ++i) on = on || word(i) == "on";
      if (!on) return what_of(upper(w0) + " of role membership");
    }
    if (w0 == "create" || w0 == "alter" || w0 == "drop") return judge_ddl();
    return std::nullopt;
  }

  std::optional<std::string> judge_copy() {
    // Only what pg_dump writes: COPY table (columns) FROM stdin; the data
    // follows on the next lines.
    std::size_t i = 1;
    if (!name(i)) return what_of("COPY of a query");
    ++i;
    while (punct(i, ".") && name(i + 1)) i += 2;
    if (punct(i, "(")) {
      int depth = 0;
      for (; i < toks_.size(); ++i) {
        if (punct(i, "(")) ++depth;
        if (punct(i, ")") && --depth == 0) break;
      }
      ++i;
    }
    if (word(i) == "from" && word(i + 1) == "stdin" && i + 2 == toks_.size()) {
      ++copy_rows_;
      std::string target = toks_[1].text;
      if (punct(2, ".") && name(3)) target = toks_[3].text;
      copy_is_version_ = target == "alembic_version";
      return std::nullopt;
    }
    return what_of("COPY to or from a program or a file on the database server");
  }

  std::optional<std::string> judge_set() {
    std::size_t i = 1;
    if (word(i) == "session" || word(i) == "local") {
      if (word(i + 1) == "authorization") return what_of("SET SESSION AUTHORIZATION");
      ++i;
    }
    // Setting names are not case-sensitive, quoted or not.
    const std::string param = lower(name(i).value_or(""));
    if (param == "role" || param == "session_authorization") return what_of("SET ROLE");
    if (param == "session" && word(i + 1) == "authorization") return what_of("SET SESSION AUTHORIZATION");
    std::size_t v = i + 1;
    if (word(v) == "to" || punct(v, "=")) ++v;
    // psql and this scanner read quoted text by these two settings: a dump
    // must not change them under us.
    if (param == "standard_conforming_strings" && !(value(v) == "on" && v + 1 == toks_.size()))
      return what_of("SET standard_conforming_strings other than on");
    if (param == "client_encoding") {
      std::string enc = value(v);
      enc.erase(std::remove(enc.begin(), enc.end(), '-'), enc.end());
      if (!((enc == "utf8" || enc == "unicode") && v + 1 == toks_.size()))
        return what_of("SET client_encoding other than UTF8");
    }
    return std::nullopt;
  }

  std::optional<std::string> judge_ddl() {
    const std::string verb = upper(word(0));
    std::size_t i = 1;
    if (word(i) == "or" && word(i + 1) == "replace") i += 2;
    while (word(i) == "trusted" || word(i) == "procedural" || word(i) == "unique" || word(i) == "unlogged" ||
           word(i) == "temp" || word(i) == "temporary")
      ++i;
    const std::string obj = word(i);
    static const std::set<std::string> kObjects = {"role",   "user",         "group",  "database",
                                                   "tablespace", "server",   "subscription", "foreign",
                                                   "event",  "language"};
    if (kObjects.count(obj)) return what_of(verb + " " + upper(obj));
    if (obj == "extension") {
      if (verb == "DROP") return std::nullopt;
      std::size_t n = i + 1;
      if (word(n) == "if" && word(n + 1) == "not" && word(n + 2) == "exists") n += 3;
      if (verb == "CREATE" && name(n) && *name(n) == "plpgsql") return std::nullopt;
      return what_of(verb + " EXTENSION");
    }
    if (verb == "CREATE" && (obj == "function" || obj == "procedure")) {
      int depth = 0;
      for (std::size_t k = i + 1; k < toks_.size(); ++k) {
        if (punct(k, "(")) ++depth;
        if (punct(k, ")")) --depth;
        if (depth == 0 && word(k) == "language") {
          std::string lang = value(k + 1);
          if (k + 1 < toks_.size() && toks_[k + 1].kind == Tok::Quoted) lang = toks_[k + 1].text;
          if (!kLanguages.count(lang)) return "a function in the language " + lang;
        }
      }
      for (const Tok& t : toks_)
        if (t.kind == Tok::Body || t.kind == Tok::String)
          if (auto why = body_refusal(t.text)) return why;
    }
    return std::nullopt;
  }

  State state_ = State::Normal;
  std::string tag_;
  std::string lit_;
  std::string word_;
  int depth_ = 0;
  std::vector<Tok> toks_;
  int copy_rows_ = 0;  // COPY ... FROM stdin statements whose data comes next
  bool copy_is_version_ = false;
  bool complete_ = false;
  bool collect_ = false;  // reading a function body: words only, no statements
};

}  // namespace

Report scan(std::istream& in) { return Scanner().run(in); }

Report scan_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Report{"Refusing to restore: the backup could not be read.", std::nullopt};
  return scan(in);
}

}  // namespace corvance::dump_screen
