// Lexer and parser. The lexer follows the reference engine's rules: the earliest start
// delimiter wins (the longest at the same place), end delimiters count only where brackets
// are balanced, and whitespace control applies to the text around a tag.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <unicode/uchar.h>

#include "qorv_support/jinja/detail/ast.hpp"
#include "qorv_support/jinja/unicode.hpp"

namespace qorv_support::jinja::detail {
namespace {

// The lexer flattens a template into these tokens. Line statements come out as block_begin and
// block_end just like ordinary block tags, and comments yield no token, so the parser has one form
// to handle.
enum class Tok { data, var_begin, var_end, block_begin, block_end, name, string, integer, floating, op, eof };

// For names, operators and numbers value holds the source text; for strings it holds the decoded
// text, and for delimiters it is empty, which is why describe() spells those out. The parser reads
// ival and fval by token type, so they matter for integer and floating tokens alone.
struct Token {
  Tok type;
  std::string value;
  int line;
  std::int64_t ival = 0;
  double fval = 0;
};

std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::eof: return "end of template";
    case Tok::var_end: return "end of print statement";
    case Tok::block_end: return "end of statement block";
    case Tok::var_begin: return "begin of print statement";
    case Tok::block_begin: return "begin of statement block";
    default: return t.value;
  }
}

// Plain ASCII comparison, independent of the locale. Bytes of a multi-byte UTF-8 character are
// outside these values, so stripping white space can't cut such a character in half.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string rstrip_ws(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_space(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

// Decodes the escapes Python's unicode-escape codec knows; unknown ones stay as written.
std::string unescape(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    // Reads the given number of hex digits after the escape letter, which sits at index i, and
    // leaves i on the last digit. With `\x41` the letter is at 1, digits 4 and 1 give 4 * 16 + 1 =
    // 65, and i ends at 3.
    auto hex = [&](std::size_t digits) -> char32_t {
      if (i + digits >= s.size()) {
        throw TemplateSyntaxError("truncated \\" + std::string(1, e) + " escape in string literal", line);
      }
      char32_t v = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        char h = s[i + k];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) throw TemplateSyntaxError("truncated \\" + std::string(1, e) + " escape in string literal", line);
        v = v * 16 + static_cast<char32_t>(d);
      }
      i += digits;
      return v;
    };
    switch (e) {
      // A backslash before a line break joins the two lines: both characters vanish from the
      // string.
      case '\n': break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      // The number is a code point, not a raw byte, so `\xe9` adds the character U+00E9 in its
      // UTF-8 form.
      case 'x': utf8_append(out, hex(2)); break;
      case 'u': utf8_append(out, hex(4)); break;
      case 'U': {
        char32_t v = hex(8);
        if (v > 0x10ffff) throw TemplateSyntaxError("illegal Unicode character in string literal", line);
        utf8_append(out, v);
        break;
      }
      default:
        // Octal escapes take one to three digits and stop at the first non-octal character. `\101`
        // gives 1, then 8, then 65, the letter A; `\18` gives code point 1 followed by a plain 8.
        if (e >= '0' && e <= '7') {
          char32_t v = static_cast<char32_t>(e - '0');
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
            v = v * 8 + static_cast<char32_t>(s[++i] - '0');
          }
          utf8_append(out, v);
        } else {
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

// Works through the source with pos_ as the next unread byte and line_ as the line of that byte;
// code that moves pos_ over a line break must raise line_ too. One object serves one run(), which
// moves the tokens out. The options are held by reference and must outlive the lexer.
class Lexer {
 public:
  Lexer(std::string_view source, const Options& options) : o_(options) {
    // Line breaks become "\n"; one final line break goes unless kept.
    src_.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        src_ += '\n';
        // A "\r\n" pair counts as one break, while a lone "\r" is a break of its own: "\r\r\n"
        // becomes two. Later code can then look for "\n" alone when it counts lines or trims.
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        src_ += source[i];
      }
    }
    if (!o_.keep_trailing_newline && !src_.empty() && src_.back() == '\n') src_.pop_back();
  }

  std::vector<Token> run() {
    while (pos_ < src_.size()) root_step();
    // The parser relies on this last token: its look-ahead and its next() stop there instead of
    // running off the list.
    tokens_.push_back({Tok::eof, "", line_});
    return std::move(tokens_);
  }

 private:
  enum class Start { variable, block, comment, line_statement, line_comment };

  // A possible next tag. pos lies before delim_pos when blanks ahead of a line prefix belong to
  // the tag; length covers the delimiter alone. The npos default lets the first real candidate
  // win.
  struct Candidate {
    std::size_t pos = std::string::npos;  // where the tag (with consumed white space) begins
    std::size_t delim_pos = 0;            // where the delimiter itself begins
    Start kind = Start::variable;
    std::size_t length = 0;
  };

  // Looks the delimiter up again just when the stored hit lies before the wanted position. This
  // works because callers move forward through the source; asking for an earlier position than
  // before could return a hit that is too late.
  std::size_t find_cached(int slot, const std::string& delim, std::size_t from) {
    if (delim.empty()) return std::string::npos;
    // A miss stays a miss: the source only gets consumed, never extended.
    if (!cache_valid_[slot] || (cache_[slot] != std::string::npos && cache_[slot] < from)) {
      cache_[slot] = src_.find(delim, from);
      cache_valid_[slot] = true;
    }
    return cache_[slot];
  }

  // True if nothing but blanks stands between p and the start of its line. line_begin gets the
  // place where those blanks begin, so that the caller can count the indentation as part of the
  // tag.
  bool at_line_start(std::size_t p, std::size_t& line_begin) const {
    std::size_t b = p;
    while (b > 0 && (src_[b - 1] == ' ' || src_[b - 1] == '\t' || src_[b - 1] == '\v')) --b;
    line_begin = b;
    return b == 0 || src_[b - 1] == '\n';
  }

  // Collects the next hit of each configured start string and keeps the best one. A result whose
  // pos is npos means the rest of the source is plain text.
  Candidate next_candidate() {
    Candidate best;
    auto consider = [&](std::size_t p, std::size_t delim_p, Start kind, std::size_t len) {
      if (p == std::string::npos) return;
      // With `<%` for blocks and `<%=` for variables, both match at the same place in `<%= x`;
      // length 3 beats 2, so the variable tag wins whatever the order of the checks.
      if (p < best.pos || (p == best.pos && len > best.length)) best = {p, delim_p, kind, len};
    };
    std::size_t p = find_cached(0, o_.variable_start_string, pos_);
    consider(p, p, Start::variable, o_.variable_start_string.size());
    p = find_cached(1, o_.block_start_string, pos_);
    consider(p, p, Start::block, o_.block_start_string.size());
    p = find_cached(2, o_.comment_start_string, pos_);
    consider(p, p, Start::comment, o_.comment_start_string.size());
    if (o_.line_statement_prefix && !o_.line_statement_prefix->empty()) {
      std::size_t from = pos_;
      while (true) {
        std::size_t q = find_cached(3, *o_.line_statement_prefix, from);
        // A prefix beyond the best candidate so far can't win, so the scan ends early and leaves
        // the cached hit for a later call.
        if (q == std::string::npos || q > best.pos) break;
        std::size_t lb = 0;
        if (at_line_start(q, lb)) {
          // The indentation joins the tag and disappears from the output. It may reach back into
          // text that an earlier tag has consumed, hence the lower bound of pos_.
          consider(std::max(lb, pos_), q, Start::line_statement, o_.line_statement_prefix->size());
          break;
        }
        // This prefix stands in the middle of a line and is ordinary text. Moving the cache past
        // it loses nothing, because its place in the line does not change later.
        from = q + 1;
      }
    }
    if (o_.line_comment_prefix && !o_.line_comment_prefix->empty()) {
      std::size_t q = find_cached(4, *o_.line_comment_prefix, pos_);
      if (q != std::string::npos) {
        // Blanks before a line comment go with it, so `text  ## note` leaves `text`. The scan
        // stops at pos_ and at a line break, which stays in the data.
        std::size_t b = q;
        while (b > pos_ && (src_[b - 1] == ' ' || src_[b - 1] == '\t' || src_[b - 1] == '\v' || src_[b - 1] == '\f')) --b;
        consider(b, q, Start::line_comment, o_.line_comment_prefix->size());
      }
    }
    return best;
  }

  int count_lines(std::size_t from, std::size_t to) const {
    return static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(from),
                                       src_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
  }

  void emit_data(std::string text, int line) {
    if (text.empty()) return;
    // Converted last, after whitespace control has run, since the stripping code looks for a
    // single "\n". Line counts come from src_ and are not touched by a longer sequence.
    if (o_.newline_sequence != "\n") {
      std::string t;
      for (char c : text) {
        if (c == '\n') t += o_.newline_sequence;
        else t += c;
      }
      text = std::move(t);
    }
    tokens_.push_back({Tok::data, std::move(text), line});
  }

  // The text before a tag, after whitespace control of the tag's start.
  void emit_text_before(std::size_t tag_pos, Start kind, char sign) {
    std::string text = src_.substr(pos_, tag_pos - pos_);
    int line = line_;
    // The blanks before a variable tag are output and stay; those before a line comment are
    // already part of its candidate. lstrip_blocks is thus passed on for the other kinds.
    strip_before_tag(text, sign, o_.lstrip_blocks && kind != Start::variable && kind != Start::line_comment);
    emit_data(std::move(text), line);
    line_ += count_lines(pos_, tag_pos);
  }

  // '-' strips all white space before a tag; lstrip_blocks the blanks that start its line.
  void strip_before_tag(std::string& text, char sign, bool lstrip) const {
    if (sign == '-') {
      text = rstrip_ws(text);
    } else if (sign != '+' && lstrip) {
      std::size_t nl = text.rfind('\n');
      std::size_t l_pos = nl == std::string::npos ? 0 : nl + 1;
      // Without a line break in the text, its start is the start of a line only if the previous
      // tag left line_starting_ set. In `{% a %}  {% b %}` the two blanks follow a tag on the same
      // line, so they are kept.
      if (l_pos > 0 || line_starting_) {
        // The last line is cut only if it holds nothing but white space. For "x\n  " l_pos is 2
        // and the text shrinks to "x\n"; for "x\n  y" it stays whole.
        bool blank = l_pos < text.size();
        for (std::size_t i = l_pos; i < text.size(); ++i) {
          if (!is_space(text[i])) {
            blank = false;
            break;
          }
        }
        if (blank) text.resize(l_pos);
      }
    }
  }

  // Handles one stretch of text and the tag after it, or the remaining text if no tag follows.
  // Each call moves pos_ forward, which is what ends the loop in run().
  void root_step() {
    Candidate c = next_candidate();
    if (c.pos == std::string::npos) {
      emit_data(src_.substr(pos_), line_);
      line_ += count_lines(pos_, src_.size());
      pos_ = src_.size();
      return;
    }
    std::size_t after = c.delim_pos + c.length;
    char sign = 0;
    if (c.kind == Start::variable || c.kind == Start::block || c.kind == Start::comment) {
      if (after < src_.size() && (src_[after] == '-' || src_[after] == '+')) sign = src_[after];
      // In a variable tag a plus is part of the expression, so `{{+x}}` keeps it for the parser. A
      // minus is taken as whitespace control: `{{-5}}` strips the text before it and prints 5.
      if (c.kind == Start::variable && sign == '+') sign = 0;
    }
    // Tried before anything is emitted, because a raw block replaces the usual handling
    // completely. When it declines, no state has changed and the tag is lexed as a normal block.
    if (c.kind == Start::block && try_raw(c, sign)) return;
    emit_text_before(c.pos, c.kind, sign);
    line_ += count_lines(c.pos, c.delim_pos);
    pos_ = after + (sign ? 1 : 0);
    switch (c.kind) {
      case Start::comment: lex_comment(); break;
      case Start::line_comment: {
        // The line break after a line comment is left unread, so it still reaches the output as
        // data.
        std::size_t nl = src_.find('\n', pos_);
        pos_ = nl == std::string::npos ? src_.size() : nl;
        line_starting_ = false;
        break;
      }
      case Start::variable:
        tokens_.push_back({Tok::var_begin, "", line_});
        lex_tag(o_.variable_end_string, Tok::var_end, false);
        break;
      case Start::block:
        tokens_.push_back({Tok::block_begin, "", line_});
        lex_tag(o_.block_end_string, Tok::block_end, true);
        break;
      case Start::line_statement:
        tokens_.push_back({Tok::block_begin, "", line_});
        // The end string is not compared for line statements; lex_tag ends them at a line break
        // outside brackets, or at the end of the source.
        lex_tag("\n", Tok::block_end, false, true);
        break;
    }
  }

  // After the end delimiter: '-' strips following white space, trim_blocks one line break.
  void after_end(char sign, bool trim) {
    if (sign == '-') {
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      // Records whether the skipped white space ended with a line break. If it did, the following
      // text begins a line and lstrip_blocks may apply to it.
      line_starting_ = pos_ > 0 && src_[pos_ - 1] == '\n';
      return;
    }
    line_starting_ = false;
    // One break at most is removed, and only directly after the tag. A blank between the tag and
    // the break, or a plus before the end delimiter, keeps it.
    if (sign != '+' && trim && o_.trim_blocks && pos_ < src_.size() && src_[pos_] == '\n') {
      ++pos_;
      ++line_;
      line_starting_ = true;
    }
  }

  // Starts behind the opening delimiter and its sign, and discards everything up to the first end
  // delimiter. Comments therefore do not nest.
  void lex_comment() {
    const std::string& end = o_.comment_end_string;
    std::size_t e = src_.find(end, pos_);
    if (e == std::string::npos) throw TemplateSyntaxError("Missing end of comment tag", line_);
    char sign = 0;
    // The check against pos_ keeps one character from serving twice: in `{#-#}` the minus was
    // already used as the opening sign, so nothing is stripped after the comment.
    if (e > pos_ && (src_[e - 1] == '-' || src_[e - 1] == '+')) sign = src_[e - 1];
    line_ += count_lines(pos_, e);
    pos_ = e + end.size();
    after_end(sign, true);
  }

  // {% raw %}...{% endraw %}: the content is data, untouched.
  bool try_raw(const Candidate& c, char sign) {
    // Up to the last `return false` this only looks ahead with a local position. Names that merely
    // begin with raw, such as `rawdata`, are turned down by the name character test.
    std::size_t p = c.delim_pos + c.length + (sign ? 1 : 0);
    while (p < src_.size() && is_space(src_[p])) ++p;
    if (src_.compare(p, 3, "raw") != 0) return false;
    p += 3;
    if (p < src_.size() && is_name_char(src_[p])) return false;
    while (p < src_.size() && is_space(src_[p])) ++p;
    // The opening tag takes '-' before its end, not '+'.
    char end_sign = 0;
    if (p < src_.size() && src_[p] == '-') end_sign = src_[p++];
    if (src_.compare(p, o_.block_end_string.size(), o_.block_end_string) != 0) return false;
    // From here on the block is known to be raw, and pos_ and line_ are moved. The text before the
    // tag must go out first, as it is measured from the old pos_.
    emit_text_before(c.pos, Start::block, sign);
    line_ += count_lines(c.pos, p);
    pos_ = p + o_.block_end_string.size();
    // trim_blocks leaves the line break after the opening tag in place; only the closing
    // tag's is trimmed.
    after_end(end_sign, false);
    // Find the matching endraw.
    std::size_t search = pos_;
    while (true) {
      std::size_t q = src_.find(o_.block_start_string, search);
      if (q == std::string::npos) throw TemplateSyntaxError("Missing end of raw directive", line_);
      std::size_t r = q + o_.block_start_string.size();
      char s2 = 0;
      if (r < src_.size() && (src_[r] == '-' || src_[r] == '+')) s2 = src_[r++];
      while (r < src_.size() && is_space(src_[r])) ++r;
      // The name test again rejects longer words such as `endrawx`. Other tags inside the block
      // fail this comparison and remain part of the content.
      if (src_.compare(r, 6, "endraw") == 0 && !(r + 6 < src_.size() && is_name_char(src_[r + 6]))) {
        r += 6;
        while (r < src_.size() && is_space(src_[r])) ++r;
        char s3 = 0;
        if (r < src_.size() && (src_[r] == '-' || src_[r] == '+')) s3 = src_[r++];
        if (src_.compare(r, o_.block_end_string.size(), o_.block_end_string) == 0) {
          std::string content = src_.substr(pos_, q - pos_);
          // The sign of the closing tag and lstrip_blocks act on the content as they would on text
          // before a normal block tag.
          strip_before_tag(content, s2, o_.lstrip_blocks);
          emit_data(std::move(content), line_);
          line_ += count_lines(pos_, r);
          pos_ = r + o_.block_end_string.size();
          after_end(s3, true);
          return true;
        }
      }
      // Not a closing tag, so the search resumes one byte further on. Since pos_ has not moved,
      // the content still begins right after the opening tag.
      search = q + 1;
    }
  }

  // Turns the inside of one tag into tokens up to its end. balance holds the closing brackets
  // still awaited, innermost last; begin_line lets an unclosed tag be reported where it started
  // rather than at the end of the template.
  void lex_tag(const std::string& end, Tok end_type, bool allow_plus, bool line_statement = false) {
    std::vector<char> balance;
    int begin_line = line_;
    while (true) {
      // White space; in a line statement a balanced line break ends it.
      while (pos_ < src_.size() && is_space(src_[pos_])) {
        if (src_[pos_] == '\n') {
          // Inside brackets a line statement may run over several lines. Outside them the break
          // closes the statement and is consumed with it, so it does not show up in the output.
          if (line_statement && balance.empty()) {
            ++pos_;
            // The end token carries the line of the statement; line_ is raised afterwards for the
            // text that follows.
            tokens_.push_back({end_type, "", line_});
            ++line_;
            line_starting_ = true;
            return;
          }
          ++line_;
        }
        ++pos_;
      }
      if (pos_ >= src_.size()) {
        // The last line of a template may lack its line break, so the end of the source closes a
        // line statement too.
        if (line_statement) {
          tokens_.push_back({end_type, "", line_});
          return;
        }
        throw TemplateSyntaxError(std::string("unexpected end of template, expected end of ") +
                                      (end_type == Tok::var_end ? "print statement" : "statement block") + ".",
                                  begin_line);
      }
      // The end delimiter is looked for only with no bracket open. In `{{ {'a': {'b': 1}} }}` two
      // braces are awaited at the first `}}`, so they are lexed as brackets and the second pair
      // ends the tag.
      if (balance.empty() && !line_statement) {
        char sign = 0;
        std::size_t p = pos_;
        // A sign counts as whitespace control only if the end delimiter follows directly.
        // Otherwise it is left in place and becomes an operator, as in `{{ a - b }}`.
        if (src_[p] == '-' || (allow_plus && src_[p] == '+')) {
          sign = src_[p];
          ++p;
        }
        if (src_.compare(p, end.size(), end) == 0) {
          tokens_.push_back({end_type, "", line_});
          pos_ = p + end.size();
          after_end(sign, end_type == Tok::block_end);
          return;
        }
      }
      lex_token(balance);
    }
  }

  // Reads one token at pos_, which must be inside the source and not on white space. It either
  // moves past the token or throws.
  void lex_token(std::vector<char>& balance) {
    char c = src_[pos_];
    int line = line_;
    if (is_name_start(c) || name_code_point(true)) {
      std::size_t b = pos_;
      // ASCII characters advance by a byte and others by a whole decoded character, so the name
      // never ends inside a UTF-8 sequence.
      while (pos_ < src_.size() && (is_name_char(src_[pos_]) || name_code_point(false))) {
        if (static_cast<unsigned char>(src_[pos_]) < 0x80) ++pos_;
        else utf8_decode(src_, pos_);
      }
      tokens_.push_back({Tok::name, src_.substr(b, pos_ - b), line});
      return;
    }
    if (c == '\'' || c == '"') {
      std::size_t p = pos_ + 1;
      while (p < src_.size() && src_[p] != c) {
        // Skips the escaped character, so an escaped quote does not end the string. A backslash at
        // the very end pushes p beyond the source, which is why the check below uses >= and not
        // ==.
        if (src_[p] == '\\') ++p;
        ++p;
      }
      if (p >= src_.size()) unexpected_char(line);
      std::string raw = src_.substr(pos_ + 1, p - pos_ - 1);
      // A string may span lines. Its token keeps the line it began on, while line_ moves on for
      // the tokens after it.
      line_ += count_lines(pos_, p);
      pos_ = p + 1;
      tokens_.push_back({Tok::string, unescape(raw, line), line});
      return;
    }
    if (is_digit(c)) {
      lex_number(pos_ > 0 && src_[pos_ - 1] == '.');
      return;
    }
    // The first match wins, so the two-character operators must come before the one-character
    // ones; with `/` ahead of `//`, a floor division would turn into two divisions.
    static const char* const ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<", ">",
                                      "=", ".", ",", ":", "|", "(", ")", "[", "]", "{", "}", ";"};
    for (const char* op : ops) {
      std::size_t n = std::strlen(op);
      if (src_.compare(pos_, n, op) == 0) {
        char o = op[0];
        // An opening bracket pushes the closer it needs and a closer must equal the top entry. For
        // `(]` the stack holds `)`, so the error can name both the bracket found and the one
        // expected.
        if (n == 1 && (o == '(' || o == '[' || o == '{')) {
          balance.push_back(o == '(' ? ')' : o == '[' ? ']' : '}');
        } else if (n == 1 && (o == ')' || o == ']' || o == '}')) {
          if (balance.empty()) throw TemplateSyntaxError(std::string("unexpected '") + o + "'", line);
          if (balance.back() != o) {
            throw TemplateSyntaxError(std::string("unexpected '") + o + "', expected '" + balance.back() + "'", line);
          }
          balance.pop_back();
        }
        pos_ += n;
        tokens_.push_back({Tok::op, op, line});
        return;
      }
    }
    unexpected_char(line);
  }

  // Names may hold letters of any script, as Python identifiers do.
  bool name_code_point(bool start) const {
    // ASCII is left to is_name_start and is_name_char, which also spares a Unicode lookup for
    // ordinary source text.
    if (static_cast<unsigned char>(src_[pos_]) < 0x80) return false;
    std::size_t p = pos_;
    auto cp = static_cast<UChar32>(utf8_decode(src_, p));
    return u_hasBinaryProperty(cp, start ? UCHAR_XID_START : UCHAR_XID_CONTINUE) != 0;
  }

  // Names the whole character, never one byte of it, at its index in code points.
  [[noreturn]] void unexpected_char(int line) const {
    std::size_t end = pos_;
    utf8_decode(src_, end);
    throw TemplateSyntaxError("unexpected char " + py_repr_string(src_.substr(pos_, end - pos_)) + " at " +
                                  std::to_string(utf8_length(std::string_view(src_).substr(0, pos_))),
                              line);
  }

  // After a dot only an integer may follow: `items.0.1` is two subscripts.
  void lex_number(bool integer_only) {
    int line = line_;
    std::size_t b = pos_;
    // Collects digits accepted by pred and drops underscores. An underscore is taken only with a
    // digit behind it: `1_000` gives 1000, while `1__0` stops after the 1.
    auto digits = [&](auto pred) {
      std::string out;
      while (pos_ < src_.size() && (pred(src_[pos_]) || (src_[pos_] == '_' && pos_ + 1 < src_.size() && pred(src_[pos_ + 1])))) {
        if (src_[pos_] != '_') out += src_[pos_];
        ++pos_;
      }
      return out;
    };
    auto int_token = [&](const std::string& text, int base) {
      std::int64_t v = 0;
      auto res = std::from_chars(text.data(), text.data() + text.size(), v, base);
      // Values beyond the signed 64-bit range fail here. So does an empty digit text, which is
      // what a bare `0x` leaves.
      if (res.ec != std::errc() || text.empty()) throw TemplateSyntaxError("integer literal too large: " + src_.substr(b, pos_ - b), line);
      tokens_.push_back({Tok::integer, src_.substr(b, pos_ - b), line, v, 0});
    };
    // For `items.0.1` the 0 and the 1 each come here. Without this path `0.1` would be read as a
    // float and the second subscript would be lost.
    if (integer_only) {
      std::string text = digits(is_digit);
      int_token(text, 10);
      return;
    }
    // strchr also matches the terminating zero of its list, so a NUL byte in the source has to be
    // excluded first.
    if (src_[pos_] == '0' && pos_ + 1 < src_.size() && src_[pos_ + 1] != 0 && std::strchr("bBoOxX", src_[pos_ + 1])) {
      // Setting this bit turns an ASCII capital into its small letter, so `0X1F` and `0x1f` take
      // the same path and both give 31.
      char k = static_cast<char>(src_[pos_ + 1] | 0x20);
      pos_ += 2;
      if (pos_ < src_.size() && src_[pos_] == '_') ++pos_;
      std::string d;
      if (k == 'b') d = digits([](char ch) { return ch == '0' || ch == '1'; });
      else if (k == 'o') d = digits([](char ch) { return ch >= '0' && ch <= '7'; });
      else d = digits([](char ch) { return is_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); });
      int_token(d, k == 'b' ? 2 : k == 'o' ? 8 : 16);
      return;
    }
    std::string text = digits(is_digit);
    bool is_float = false;
    // The dot belongs to the number only if a digit follows. In `1.real` it is left alone and
    // becomes an operator for attribute access.
    if (pos_ + 1 < src_.size() && src_[pos_] == '.' && is_digit(src_[pos_ + 1])) {
      ++pos_;
      text += '.';
      text += digits(is_digit);
      is_float = true;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // An `e` without digits behind it is not an exponent. The position goes back, so `2e` yields
      // the integer 2 and then the name `e`. With digits the number is a float even without a dot:
      // `1e3` is floating.
      std::size_t save = pos_;
      std::string exp = "e";
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) exp += src_[pos_++];
      if (pos_ < src_.size() && is_digit(src_[pos_])) {
        exp += digits(is_digit);
        text += exp;
        is_float = true;
      } else {
        pos_ = save;
      }
    }
    if (is_float) {
      double v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      tokens_.push_back({Tok::floating, src_.substr(b, pos_ - b), line, 0, v});
    } else {
      int_token(text, 10);
    }
  }

  const Options& o_;
  // The source with normalised line breaks; pos_, the cached hits and the candidates are byte
  // offsets into this copy, not into the caller's text.
  std::string src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  // True if the text at pos_ begins a line, as it does at the start of the template.
  // strip_before_tag needs it when the text holds no line break of its own.
  bool line_starting_ = true;
  // Next occurrence of each start string, so lexing stays linear in the template size.
  std::size_t cache_[5] = {std::string::npos, std::string::npos, std::string::npos, std::string::npos, std::string::npos};
  bool cache_valid_[5] = {false, false, false, false, false};
  std::vector<Token> tokens_;
};

// ---------------------------------------------------------------------------------------

class Parser {
 public:
  // A recursive descent parser over the token list: i_ is the current token, and the list is not
  // changed, so references from cur() stay valid while parsing goes on. The list must end with an
  // eof token, and env must outlive the parser.
  Parser(std::vector<Token> tokens, const EnvironmentData& env) : t_(std::move(tokens)), env_(env) {}

  Body parse_all() {
    Body body = parse_body({});
    // Checked last, when it is settled which unknown names turned out to be conditional. The first
    // one left over is reported with its own line.
    if (!unresolved_.empty()) fail(unresolved_.front().first, unresolved_.front().second);
    return body;
  }

 private:
  // An unknown filter or test fails the parse unless it stands in an if or an inline if,
  // where it fails only when it runs. Loops, macros, calls, with, filter and set blocks check
  // their own bodies again, wherever they stand.
  struct Checked {
    // Sets the count to zero for the lifetime of the object, so a body inside an if is checked
    // strictly again. The destructor restores the outer count, and copying is disabled so that
    // this happens once.
    explicit Checked(Parser& p) : parser(p), saved(p.conditional_) { p.conditional_ = 0; }
    ~Checked() { parser.conditional_ = saved; }
    Checked(const Checked&) = delete;
    Checked& operator=(const Checked&) = delete;
    Parser& parser;
    int saved;
  };

  // The first part of `x if c else y` is parsed before the `if` shows it is conditional, so
  // its unknown names wait here until the expression ends.
  void unresolved(std::string message, int line) { unresolved_.emplace_back(std::move(message), line); }

  // Bounds the recursion, and with it the use of the call stack. Statements, expressions, `not`
  // and unary operands each take a level: `{{ x }}` reaches depth 2 and `{{ (x) }}` depth 4, so a
  // pair of parentheses costs two.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : parser(p) {
      if (++parser.depth_ > parser.env_.options.limits.max_nesting_depth) {
        throw SecurityError("template nested too deeply", parser.cur().line);
      }
    }
    ~DepthGuard() { --parser.depth_; }
    Parser& parser;
  };

  const Token& cur() const { return t_[i_]; }
  const Token& peek(std::size_t n = 1) const { return t_[std::min(i_ + n, t_.size() - 1)]; }
  // Returns a copy and does not step beyond eof, so repeated calls at the end keep returning eof.
  // Code that writes ++i_ directly has first made sure of a token that is not the last.
  Token next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  bool is_op(const char* op) const { return cur().type == Tok::op && cur().value == op; }
  bool is_name(const char* n) const { return cur().type == Tok::name && cur().value == n; }
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    ++i_;
    return true;
  }
  bool skip_name(const char* n) {
    if (!is_name(n)) return false;
    ++i_;
    return true;
  }
  [[noreturn]] void fail(const std::string& message, int line = -1) const {
    throw TemplateSyntaxError(message, line < 0 ? cur().line : line);
  }
  void expect_op(const char* op) {
    if (!skip_op(op)) fail(std::string("expected token '") + op + "', got '" + describe(cur()) + "'");
  }
  std::string expect_name() {
    if (cur().type != Tok::name) fail("expected token 'name', got '" + describe(cur()) + "'");
    return next().value;
  }
  void expect_name(const char* n) {
    if (!skip_name(n)) fail(std::string("expected token '") + n + "', got '" + describe(cur()) + "'");
  }
  // A block that opens a body may end its tag with a colon, as in `# for x in y:`.
  void begin_body() {
    skip_op(":");
    expect_block_end();
  }
  void expect_block_end() {
    if (cur().type != Tok::block_end) fail("expected token 'end of statement block', got '" + describe(cur()) + "'");
    ++i_;
  }

  // ---- statements

  Body parse_body(const std::vector<std::string>& end_tags) {
    // Gathers nodes until one of end_tags opens a tag, or until the end of the source if the list
    // is empty. On a match the caller finds the tag name as current token and must consume it,
    // then the end of that tag.
    Body body;
    while (true) {
      const Token& tok = cur();
      switch (tok.type) {
        case Tok::data: body.push_back(std::make_unique<Data>(tok.line, tok.value)); ++i_; break;
        case Tok::var_begin: {
          int line = tok.line;
          ++i_;
          auto expr = parse_tuple(false);
          if (cur().type != Tok::var_end) fail("expected token 'end of print statement', got '" + describe(cur()) + "'");
          ++i_;
          body.push_back(std::make_unique<Print>(line, std::move(expr)));
          break;
        }
        case Tok::block_begin: {
          const Token& n = peek();
          if (n.type == Tok::name && std::find(end_tags.begin(), end_tags.end(), n.value) != end_tags.end()) {
            ++i_;  // leave the tag name current for the caller
            return body;
          }
          ++i_;
          body.push_back(parse_statement(end_tags));
          break;
        }
        case Tok::eof:
          // Reaching the end is normal for the template as a whole, which passes no end tags. For
          // a nested body it means the closing tag is absent.
          if (!end_tags.empty()) {
            fail("Unexpected end of template. Jinja was looking for the following tags: " + tag_list(end_tags) + ".");
          }
          return body;
        default: fail("unexpected '" + describe(tok) + "'");
      }
    }
  }

  static std::string tag_list(const std::vector<std::string>& tags) {
    std::string out;
    for (std::size_t k = 0; k < tags.size(); ++k) {
      if (k) out += " or ";
      out += "'" + tags[k] + "'";
    }
    return out;
  }

  // Reads one tag with the tag name as current token. The helpers stop before the end of their
  // last tag, `endif` or `endfor` for example, and the shared check at the bottom consumes it.
  NodePtr parse_statement(const std::vector<std::string>& end_tags) {
    DepthGuard guard(*this);
    if (cur().type != Tok::name) fail("tag name expected");
    const std::string tag = cur().value;
    int line = cur().line;
    ++i_;
    NodePtr node;
    if (tag == "if") node = parse_if(line);
    else if (tag == "for") node = parse_for(line);
    else if (tag == "set") node = parse_set(line);
    else if (tag == "macro") node = parse_macro(line);
    else if (tag == "call") node = parse_call_block(line);
    else if (tag == "filter") node = parse_filter_block(line);
    else if (tag == "with") node = parse_with(line);
    else if ((tag == "break" || tag == "continue") && env_.options.loop_controls) {
      // loop_depth_ counts the loops whose body is being parsed at this point. It is set to zero
      // in macro bodies, call bodies and the else part of a loop, so the tag is refused there even
      // if a loop surrounds them.
      if (loop_depth_ == 0) fail("'" + tag + "' outside of loop", line);
      node = std::make_unique<LoopControl>(line, tag == "break" ? Flow::break_loop : Flow::continue_loop);
    } else if (tag == "generation" && env_.options.generation_tag) {
      auto s = std::make_unique<Scoped>(line);
      Checked checked(*this);
      begin_body();
      s->body = parse_body({"endgeneration"});
      ++i_;
      node = std::move(s);
    } else {
      std::string message = "Encountered unknown tag '" + tag + "'.";
      if (!end_tags.empty()) message += " Jinja was looking for the following tags: " + tag_list(end_tags) + ".";
      fail(message, line);
    }
    expect_block_end();
    return node;
  }

  // The count covers the tests as well as the bodies, so an unknown filter in either does not fail
  // the parse. `elif` adds another branch to the same node instead of nesting a new if.
  NodePtr parse_if(int line) {
    auto node = std::make_unique<If>(line);
    ++conditional_;
    while (true) {
      auto test = parse_tuple(false, false);
      begin_body();
      Body body = parse_body({"elif", "else", "endif"});
      node->branches.emplace_back(std::move(test), std::move(body));
      // parse_body stopped at one of the three names. After `endif` nothing is left to do here,
      // and `else` can be followed by `endif` only.
      std::string tag = next().value;
      if (tag == "elif") continue;
      if (tag == "else") {
        begin_body();
        node->otherwise = parse_body({"endif"});
        ++i_;
      }
      break;
    }
    --conditional_;
    return node;
  }

  // Reads what stands left of `=` in a set or of `in` in a loop. unpack tells whether the value is
  // to be spread over the names, which the number of names alone does not show: `a,` has one name
  // and still unpacks.
  Target parse_target(bool with_tuple, bool with_namespace, const char* end_name) {
    Target target;
    // `ns.count` is stored as the single name `ns` with ns_attr `count`. It can't be mixed with
    // other targets, since this path returns at once.
    if (with_namespace && cur().type == Tok::name && peek().type == Tok::op && peek().value == ".") {
      target.names.push_back(next().value);
      ++i_;
      target.ns_attr = expect_name();
      return target;
    }
    bool paren = skip_op("(");
    while (true) {
      if (cur().type != Tok::name) fail("can't assign to " + describe(cur()));
      std::string n = next().value;
      if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None") {
        fail("Can't assign to special constant '" + n + "'");
      }
      target.names.push_back(n);
      if (!with_tuple || !is_op(",")) break;
      ++i_;
      target.unpack = true;
      // Allows a trailing comma. In `for x, in y` the word `in` would otherwise be taken for a
      // second target.
      if (paren ? is_op(")") : (cur().type == Tok::name && end_name && cur().value == end_name)) break;
      if (!paren && cur().type != Tok::name) break;
    }
    if (paren) {
      expect_op(")");
      target.unpack = true;
    }
    return target;
  }

  NodePtr parse_for(int line) {
    auto node = std::make_unique<For>(line);
    node->target = parse_target(true, false, "in");
    expect_name("in");
    // Inline ifs are switched off here, so that `for x in y if c` leaves the `if` for the loop's
    // own condition. The word `recursive` is named as an end so that it is not read as an item
    // after a trailing comma.
    node->iter = parse_tuple(false, false, "recursive");
    // Placed after the iterable on purpose: that expression still follows the surrounding if,
    // while the condition and the bodies are checked strictly.
    Checked checked(*this);
    if (skip_name("if")) node->condition = parse_expression(true);
    node->recursive = skip_name("recursive");
    begin_body();
    ++loop_depth_;
    // Comparing the counter before and after the body shows whether `loop` was read in it. A read
    // in a nested loop counts for the outer one too, so uses_loop may be set without need but does
    // not miss a read in the body.
    const std::size_t loop_reads_before = loop_reads_;
    node->body = parse_body({"endfor", "else"});
    node->uses_loop = node->recursive || loop_reads_ != loop_reads_before;
    --loop_depth_;
    if (next().value == "else") {
      begin_body();
      int saved = loop_depth_;
      // The else part is not an iteration, so break and continue are refused in it. The saved
      // depth comes back for the code after the loop.
      loop_depth_ = 0;
      node->otherwise = parse_body({"endfor"});
      loop_depth_ = saved;
      ++i_;
    }
    return node;
  }

  // An `=` after the target decides between the two forms: a value within the tag, or a body up to
  // `endset` with optional filters.
  NodePtr parse_set(int line) {
    Target target = parse_target(true, true, nullptr);
    if (skip_op("=")) {
      auto node = std::make_unique<Set>(line);
      node->target = std::move(target);
      // parse_tuple lets `set x = 1, 2` assign a tuple without parentheses.
      node->value = parse_tuple(false);
      return node;
    }
    auto node = std::make_unique<SetBlock>(line);
    node->target = std::move(target);
    Checked checked(*this);
    while (skip_op("|")) node->filters.push_back(parse_filter_item(nullptr));
    begin_body();
    node->body = parse_body({"endset"});
    ++i_;
    return node;
  }

  // Reads the parameters in parentheses for macros and for the caller of a call block. A comma may
  // follow the last parameter.
  void parse_signature(Macro& macro) {
    expect_op("(");
    while (!is_op(")")) {
      if (!macro.params.empty()) expect_op(",");
      if (is_op(")")) break;
      MacroParam p;
      p.name = expect_name();
      if (skip_op("=")) {
        p.default_value = parse_expression(true);
      } else if (!macro.params.empty() && macro.params.back().default_value) {
        fail("non-default argument follows default argument");
      }
      macro.params.push_back(std::move(p));
    }
    expect_op(")");
  }

  NodePtr parse_macro(int line) {
    auto node = std::make_unique<Macro>(line);
    node->name = expect_name();
    Checked checked(*this);
    parse_signature(*node);
    begin_body();
    // A macro defined inside a loop does not belong to that loop, so its body starts with no loop
    // to break out of.
    int saved = loop_depth_;
    loop_depth_ = 0;
    node->body = parse_body({"endmacro"});
    loop_depth_ = saved;
    ++i_;
    return node;
  }

  // The body becomes a macro named `caller`, with the optional parameters that stand between the
  // tag name and the call, as in `call(item) render(items)`.
  NodePtr parse_call_block(int line) {
    auto node = std::make_unique<CallBlock>(line);
    node->caller.name = "caller";
    // The parameter defaults are checked strictly within this scope. The call expression after it
    // goes back to the surrounding rule.
    if (is_op("(")) {
      Checked checked(*this);
      parse_signature(node->caller);
    }
    auto expr = parse_expression(true);
    // The outermost node must be the call itself. `call f()|upper` has a filter on the outside and
    // is rejected.
    auto* call = dynamic_cast<Call*>(expr.get());
    if (call == nullptr) fail("expected call", line);
    // Ownership passes from the general pointer to the typed one. Releasing first matters, because
    // both would delete the node otherwise; nothing between the two steps can throw.
    expr.release();
    node->call.reset(call);
    Checked checked(*this);
    begin_body();
    int saved = loop_depth_;
    loop_depth_ = 0;
    node->caller.body = parse_body({"endcall"});
    loop_depth_ = saved;
    ++i_;
    return node;
  }

  NodePtr parse_filter_block(int line) {
    auto node = std::make_unique<FilterBlock>(line);
    Checked checked(*this);
    // The filters get no input expression and are stored in written order. For `filter trim|upper`
    // the list is trim, then upper.
    node->filters.push_back(parse_filter_item(nullptr));
    while (skip_op("|")) node->filters.push_back(parse_filter_item(nullptr));
    begin_body();
    node->body = parse_body({"endfilter"});
    ++i_;
    return node;
  }

  NodePtr parse_with(int line) {
    auto node = std::make_unique<With>(line);
    while (cur().type != Tok::block_end) {
      if (!node->assignments.empty()) expect_op(",");
      std::string n = expect_name();
      expect_op("=");
      // A single expression, not a tuple, because here the comma separates assignments: `with a =
      // 1, b = 2` gives two. The values are read before the strict check for the body begins.
      node->assignments.emplace_back(n, parse_expression(true));
    }
    Checked checked(*this);
    begin_body();
    node->body = parse_body({"endwith"});
    ++i_;
    return node;
  }

  // ---- expressions

  bool tuple_end(const char* extra) const {
    // Tells whether a comma was the last thing in a tuple. It looks at the current token without
    // consuming it.
    if (cur().type == Tok::var_end || cur().type == Tok::block_end || cur().type == Tok::eof) return true;
    if (is_op(")")) return true;
    return extra && cur().type == Tok::name && cur().value == extra;
  }

  // A comma makes the tuple, not the parentheses: `(1)` returns the bare expression, `(1,)` a
  // tuple of one and `()` an empty tuple. With no item and no parentheses, as in `{{ }}`, the
  // parse fails.
  ExprPtr parse_tuple(bool explicit_parens, bool with_condexpr = true, const char* extra_end = nullptr) {
    int line = cur().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (tuple_end(extra_end)) break;
      items.push_back(parse_expression(with_condexpr));
      if (is_op(",")) is_tuple = true;
      else break;
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicit_parens) fail("Expected an expression, got '" + describe(cur()) + "'");
    }
    auto t = std::make_unique<ListExpr>(line, true);
    t->items = std::move(items);
    return t;
  }

  // Entry point for one expression. The parse functions below call each other from the loosest
  // binding to the tightest, and each leaves a token it does not know to its caller.
  ExprPtr parse_expression(bool with_condexpr) {
    DepthGuard guard(*this);
    if (!with_condexpr) return parse_or();
    int line = cur().line;
    std::size_t mark = unresolved_.size();
    ExprPtr expr = parse_or();
    // An `if` here shows that the part just read was conditional, so the unknown names it recorded
    // are dropped. Entries before mark belong to earlier expressions and must stay.
    if (is_name("if")) unresolved_.resize(mark);
    while (skip_name("if")) {
      auto c = std::make_unique<CondExpr>(line);
      c->then = std::move(expr);
      ++conditional_;
      c->test = parse_or();
      // The else part is a full expression, so `a if b else c if d else e` groups to the right.
      // Without else the member is left unset.
      if (skip_name("else")) c->otherwise = parse_expression(true);
      --conditional_;
      expr = std::move(c);
    }
    return expr;
  }

  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    while (is_name("or")) {
      int line = next().line;
      // The loop groups to the left, so `a or b or c` becomes `(a or b) or c`. Moving left in the
      // same argument list as the parse call is fine: std::move is just a cast, and the pointer is
      // taken once the node is built.
      left = std::make_unique<Logical>(line, false, std::move(left), parse_and());
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
      int line = next().line;
      left = std::make_unique<Logical>(line, true, std::move(left), parse_not());
    }
    return left;
  }

  // Binds looser than comparisons, so `not a == b` negates the whole comparison. The guard is
  // needed since a run of `not` recurses without passing through parse_expression.
  ExprPtr parse_not() {
    if (is_name("not")) {
      int line = next().line;
      DepthGuard guard(*this);
      return std::make_unique<Unary>(line, UnOp::not_, parse_not());
    }
    return parse_compare();
  }

  // A chain is kept in one node instead of being nested. `1 < x <= 5` gives first operand 1 and
  // the rest (lt, x), (le, 5); with no operator the operand is returned unwrapped.
  ExprPtr parse_compare() {
    int line = cur().line;
    ExprPtr expr = parse_math1();
    std::unique_ptr<Compare> cmp;
    while (true) {
      std::optional<CmpOp> op;
      if (cur().type == Tok::op) {
        const std::string& v = cur().value;
        if (v == "==") op = CmpOp::eq;
        else if (v == "!=") op = CmpOp::ne;
        else if (v == "<") op = CmpOp::lt;
        else if (v == "<=") op = CmpOp::le;
        else if (v == ">") op = CmpOp::gt;
        else if (v == ">=") op = CmpOp::ge;
        if (op) ++i_;
      } else if (is_name("in")) {
        ++i_;
        op = CmpOp::in;
      } else if (is_name("not") && peek().type == Tok::name && peek().value == "in") {
        i_ += 2;
        op = CmpOp::not_in;
      }
      if (!op) break;
      if (!cmp) cmp = std::make_unique<Compare>(line, std::move(expr));
      cmp->rest.emplace_back(*op, parse_math1());
    }
    if (cmp) return cmp;
    return expr;
  }

  // Operands come from parse_concat, so `~` binds tighter than plus and minus: `1 + 2 ~ 3` groups
  // as `1 + (2 ~ 3)`.
  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
      Token t = next();
      left = std::make_unique<Binary>(t.line, t.value == "+" ? BinOp::add : BinOp::sub, std::move(left), parse_concat());
    }
    return left;
  }

  ExprPtr parse_concat() {
    ExprPtr left = parse_math2();
    while (is_op("~")) {
      int line = next().line;
      left = std::make_unique<Binary>(line, BinOp::concat, std::move(left), parse_math2());
    }
    return left;
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      Token t = next();
      BinOp op = t.value == "*" ? BinOp::mul : t.value == "/" ? BinOp::div : t.value == "//" ? BinOp::floordiv : BinOp::mod;
      left = std::make_unique<Binary>(t.line, op, std::move(left), parse_pow());
    }
    return left;
  }

  // Groups to the left, so `2 ** 3 ** 2` becomes `(2 ** 3) ** 2`. A sign binds tighter than the
  // power: `-2 ** 2` is `(-2) ** 2`.
  ExprPtr parse_pow() {
    ExprPtr left = parse_unary(true);
    while (is_op("**")) {
      int line = next().line;
      left = std::make_unique<Binary>(line, BinOp::pow, std::move(left), parse_unary(true));
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    DepthGuard guard(*this);
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      Token t = next();
      // The operand is read without filters, so in `-5|abs` the filter applies to -5 and not to 5.
      // Attribute access still belongs to the operand: `-a.b` negates `a.b`.
      node = std::make_unique<Unary>(t.line, t.value == "-" ? UnOp::neg : UnOp::pos, parse_unary(false));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  // Reads a literal, a name or a bracketed form. tok refers to the entry in the token list, so it
  // still names the right token in an error message.
  ExprPtr parse_primary() {
    const Token& tok = cur();
    int line = tok.line;
    switch (tok.type) {
      case Tok::name: {
        std::string n = next().value;
        if (n == "true" || n == "True") return std::make_unique<Literal>(line, Value(true));
        if (n == "false" || n == "False") return std::make_unique<Literal>(line, Value(false));
        if (n == "none" || n == "None") return std::make_unique<Literal>(line, Value());
        // parse_for compares this count around a body to find out whether `loop` is used. It can
        // count too much, for instance for a variable that merely has this name.
        if (n == "loop") ++loop_reads_;
        return std::make_unique<Name>(line, std::move(n));
      }
      case Tok::string: {
        // String literals standing side by side are joined during parsing, so `'a' 'b'` is the
        // single literal `ab`.
        std::string s = next().value;
        while (cur().type == Tok::string) s += next().value;
        return std::make_unique<Literal>(line, Value(std::move(s)));
      }
      case Tok::integer: return std::make_unique<Literal>(line, Value(next().ival));
      case Tok::floating: return std::make_unique<Literal>(line, Value(next().fval));
      case Tok::op:
        if (tok.value == "(") {
          ++i_;
          auto e = parse_tuple(true);
          expect_op(")");
          return e;
        }
        if (tok.value == "[") {
          ++i_;
          auto list = std::make_unique<ListExpr>(line, false);
          while (!is_op("]")) {
            if (!list->items.empty()) expect_op(",");
            // Accepts a comma before the closing bracket. Dicts below do the same.
            if (is_op("]")) break;
            list->items.push_back(parse_expression(true));
          }
          expect_op("]");
          return list;
        }
        if (tok.value == "{") {
          ++i_;
          auto dict = std::make_unique<DictExpr>(line);
          while (!is_op("}")) {
            if (!dict->items.empty()) expect_op(",");
            if (is_op("}")) break;
            auto key = parse_expression(true);
            expect_op(":");
            dict->items.emplace_back(std::move(key), parse_expression(true));
          }
          expect_op("}");
          return dict;
        }
        fail("unexpected '" + describe(tok) + "'");
      default: fail("unexpected '" + describe(tok) + "'");
    }
  }

  // Applies attribute access, subscripts and calls from left to right, each wrapping the node so
  // far: `a.b[0]()` is a call of a subscript of an attribute.
  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(".")) {
        int line = next().line;
        if (cur().type == Tok::name) {
          node = std::make_unique<Getattr>(line, std::move(node), next().value);
        } else if (cur().type == Tok::integer) {
          // An integer after a dot is a subscript, so `items.0` builds the same kind of node as
          // `items[0]`.
          auto key = std::make_unique<Literal>(cur().line, Value(next().ival));
          node = std::make_unique<Getitem>(line, std::move(node), std::move(key));
        } else {
          fail("expected name or number");
        }
      } else if (is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  // Collects either plain keys or one slice. `x[a, b]` uses a tuple as its key, while a slice next
  // to another key or slice is refused.
  ExprPtr parse_subscript(ExprPtr node) {
    int line = next().line;  // '['
    std::vector<ExprPtr> keys;
    std::unique_ptr<SliceExpr> slice;
    while (!is_op("]")) {
      if (!keys.empty() || slice) expect_op(",");
      ExprPtr start;
      if (!is_op(":")) {
        start = parse_expression(true);
        if (!is_op(":")) {
          keys.push_back(std::move(start));
          continue;
        }
      }
      // a slice
      ++i_;
      auto s = std::make_unique<SliceExpr>(line);
      s->start = std::move(start);
      // Every part of a slice may be absent. In `x[::2]` the second colon follows at once, so stop
      // remains unset and step becomes 2.
      if (!is_op("]") && !is_op(",") && !is_op(":")) s->stop = parse_expression(true);
      if (skip_op(":")) {
        if (!is_op("]") && !is_op(",")) s->step = parse_expression(true);
      }
      // Catches a slice after a key or another slice. A key that follows a slice is found after
      // the closing bracket.
      if (slice || !keys.empty()) fail("multiple slices are not supported");
      slice = std::move(s);
    }
    expect_op("]");
    if (slice) {
      if (!keys.empty()) fail("multiple slices are not supported");
      slice->object = std::move(node);
      return slice;
    }
    if (keys.empty()) fail("expected an expression");
    ExprPtr key;
    if (keys.size() == 1) {
      key = std::move(keys[0]);
    } else {
      auto t = std::make_unique<ListExpr>(line, true);
      t->items = std::move(keys);
      key = std::move(t);
    }
    return std::make_unique<Getitem>(line, std::move(node), std::move(key));
  }

  // Shared by calls, filters and tests. A comma may follow the last argument.
  void parse_call_args(CallArgExprs& args) {
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) {
        expect_op(",");
        if (is_op(")")) break;
      }
      first = false;
      if (skip_op("*")) {
        args.dyn_args = parse_expression(true);
      } else if (skip_op("**")) {
        args.dyn_kwargs = parse_expression(true);
      } else if (cur().type == Tok::name && peek().type == Tok::op && peek().value == "=") {
        std::string key = next().value;
        ++i_;
        args.named.emplace_back(std::move(key), parse_expression(true));
      } else {
        if (!args.named.empty() || args.dyn_args || args.dyn_kwargs) fail("invalid syntax for function call expression");
        args.positional.push_back(parse_expression(true));
      }
    }
    expect_op(")");
  }

  ExprPtr parse_call(ExprPtr node) {
    auto call = std::make_unique<Call>(cur().line);
    call->callee = std::move(node);
    parse_call_args(call->args);
    return call;
  }

  // Reads a filter name, possibly with dots, and its optional arguments. Dots after a filter thus
  // extend its name: `x|first.name` asks for a filter called `first.name`. Filter and set blocks
  // pass a null input.
  std::unique_ptr<FilterExpr> parse_filter_item(ExprPtr input) {
    int line = cur().line;
    auto f = std::make_unique<FilterExpr>(line);
    f->input = std::move(input);
    f->name = expect_name();
    while (skip_op(".")) f->name += "." + expect_name();
    if (is_op("(")) parse_call_args(f->args);
    // The lookup takes place during parsing, and the result is stored in the node. An unknown name
    // inside a conditional part leaves the node without a filter and is not recorded.
    if (const Filter* fn = env_.filters.find(f->name)) {
      f->filter = *fn;
    } else if (conditional_ == 0) {
      unresolved("No filter named '" + f->name + "'.", line);
    }
    return f;
  }

  // Filters and tests apply from left to right, so `x|a|b` passes the result of a to b. Since this
  // runs on a unary operand, `2 * x|f` filters x and not the product.
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) {
        ++i_;
        node = parse_filter_item(std::move(node));
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  ExprPtr parse_test(ExprPtr node) {
    int line = next().line;  // 'is'
    auto t = std::make_unique<TestExpr>(line);
    t->input = std::move(node);
    // `is not` belongs to the test and is kept as a flag instead of a separate negation node.
    t->negated = skip_name("not");
    t->name = expect_name();
    while (skip_op(".")) t->name += "." + expect_name();
    if (is_op("(")) {
      parse_call_args(t->args);
    } else if ((cur().type == Tok::name || cur().type == Tok::string || cur().type == Tok::integer ||
                cur().type == Tok::floating || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      // Without parentheses a test takes one argument, as in `x is divisibleby 3`. The words
      // `and`, `or` and `else` are excluded above, so that `x is defined and y` goes on as a
      // logical expression.
      if (is_name("is")) fail("You cannot chain multiple tests with is");
      // Only a primary with its attributes, subscripts and calls is read: `x is eq a.b` compares
      // with `a.b`, and in `x is eq 1 + 2` the sum is left to the outer level.
      t->args.positional.push_back(parse_postfix(parse_primary()));
    }
    if (const Test* fn = env_.tests.find(t->name)) {
      t->test = *fn;
    } else if (conditional_ == 0) {
      unresolved("No test named '" + t->name + "'.", line);
    }
    return t;
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  const EnvironmentData& env_;
  std::size_t depth_ = 0;
  // Number of enclosing if statements and inline ifs, counted from the innermost Checked scope. At
  // zero an unknown filter or test is recorded as an error.
  int conditional_ = 0;
  std::vector<std::pair<std::string, int>> unresolved_;
  int loop_depth_ = 0;
  // It only grows; what matters is the difference between two readings.
  std::size_t loop_reads_ = 0;  // names `loop` read so far
};

}  // namespace

std::shared_ptr<TemplateData> parse_template(std::string_view source, const EnvironmentData& env) {
  const Options& o = env.options;
  // An empty string would be found at every position, so the lexer could not tell tags from text.
  // The optional line prefixes are checked where they are used.
  if (o.block_start_string.empty() || o.block_end_string.empty() || o.variable_start_string.empty() ||
      o.variable_end_string.empty() || o.comment_start_string.empty() || o.comment_end_string.empty()) {
    throw TemplateRuntimeError("delimiters must not be empty");
  }
  auto data = std::make_shared<TemplateData>();
  Lexer lexer(source, o);
  Parser parser(lexer.run(), env);
  data->body = parser.parse_all();
  // Only the names of the globals present at this moment are kept, not their values.
  for (const auto& [name, value] : env.globals) data->globals_at_parse.insert(name);
  return data;
}

}  // namespace qorv_support::jinja::detail
