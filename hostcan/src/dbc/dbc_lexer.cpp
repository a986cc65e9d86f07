/*
 * Turns DBC text into tokens one at a time, with one token of lookahead. peek() scans a token into
 * peeked_ and keeps it there until next() hands it over; with nothing kept, next() scans at once.
 * scan() first lets skipSpace() pass blanks and line comments, then picks the kind of token by its
 * first character. Both move pos_, line_ and column_ together, and the positions in errors come
 * from these. A token's text is a view into the input, so the input has to outlive the tokens,
 * while a string's value is a copy of its own.
 */
#include "dbc_lexer.h"

namespace hostcan::dbc::detail {

namespace {

bool isIdentStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

Lexer::Lexer(std::string_view text) : s_(text)
{
    // A UTF-8 byte order mark is no part of the text.
    if (s_.size() >= 3 && s_.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos_ = 3;
}

// The reference is to peeked_, which the next scan through peek() overwrites; a caller that needs
// the token for longer has to copy it.
const Token& Lexer::peek()
{
    if (!havePeek_) {
        peeked_ = scan();
        havePeek_ = true;
    }
    return peeked_;
}

Token Lexer::next()
{
    if (havePeek_) {
        havePeek_ = false;
        return std::move(peeked_);
    }
    return scan();
}

void Lexer::skipSpace()
{
    while (pos_ < s_.size()) {
        const char c = s_[pos_];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++column_;
        } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
            // A line comment, which some writers put at the top of a file.
            while (pos_ < s_.size() && s_[pos_] != '\n') {
                ++pos_;
                ++column_;
            }
            // The line break is left for the next round, where the first branch counts it.
            continue;
        } else {
            return;
        }
        ++pos_;
    }
}

Token Lexer::scan()
{
    skipSpace();
    Token t;
    t.where = {line_, column_};
    // lastTokenLine_ starts at 0, a number no line has, so the first token of the text counts as
    // first on its line.
    t.firstOnLine = line_ != lastTokenLine_;
    lastTokenLine_ = line_;
    if (pos_ >= s_.size()) {
        t.kind = TokenKind::End;
        return t;
    }
    const size_t begin = pos_;
    const char c = s_[pos_];
    auto advance = [&](size_t n) {
        pos_ += n;
        column_ += int(n);
    };
    if (isIdentStart(c)) {
        size_t n = 1;
        while (begin + n < s_.size() && (isIdentStart(s_[begin + n]) || isDigit(s_[begin + n])))
            ++n;
        advance(n);
        t.kind = TokenKind::Identifier;
        t.text = s_.substr(begin, n);
        return t;
    }
    if (isDigit(c) || (c == '.' && pos_ + 1 < s_.size() && isDigit(s_[pos_ + 1]))) {
        size_t n = 0;
        bool integer = true;
        while (begin + n < s_.size() && isDigit(s_[begin + n]))
            ++n;
        if (begin + n < s_.size() && s_[begin + n] == '.') {
            integer = false;
            ++n;
            while (begin + n < s_.size() && isDigit(s_[begin + n]))
                ++n;
        }
        if (begin + n < s_.size() && (s_[begin + n] == 'e' || s_[begin + n] == 'E')) {
            size_t m = n + 1;
            if (begin + m < s_.size() && (s_[begin + m] == '+' || s_[begin + m] == '-'))
                ++m;
            // An 'e' belongs to the number only if a digit follows, with or without a sign: "1e+5"
            // is one token, while "2em" gives the number "2" and the identifier "em".
            if (begin + m < s_.size() && isDigit(s_[begin + m])) {
                integer = false;
                n = m;
                while (begin + n < s_.size() && isDigit(s_[begin + n]))
                    ++n;
            }
        }
        advance(n);
        t.kind = TokenKind::Number;
        t.integer = integer;
        t.text = s_.substr(begin, n);
        return t;
    }
    if (c == '"') {
        advance(1);
        while (true) {
            if (pos_ >= s_.size())
                throw SyntaxError(t.where, "unterminated string: expected '\"' before the end of the file");
            const char d = s_[pos_];
            if (d == '"') {
                advance(1);
                break;
            }
            // A backslash before another character is kept as it stands, so "C:\temp" keeps its
            // backslash.
            if (d == '\\' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '"' || s_[pos_ + 1] == '\\')) {
                t.value.push_back(s_[pos_ + 1]);
                advance(2);
                continue;
            }
            if (d == '\n') {
                ++pos_;
                ++line_;
                column_ = 1;
            } else {
                advance(1);
            }
            // A carriage return is left out of value, so a string broken over CRLF lines reads the
            // same as with LF; text still has it.
            if (d != '\r')
                t.value.push_back(d);
        }
        t.kind = TokenKind::String;
        t.text = s_.substr(begin + 1, pos_ - begin - 2);
        return t;
    }
    static const std::string_view kPunct = ":;|@()[],+-";
    if (kPunct.find(c) != std::string_view::npos) {
        advance(1);
        t.kind = TokenKind::Punct;
        t.text = s_.substr(begin, 1);
        return t;
    }
    std::string shown;
    // The casts keep bytes above 0x7F from being negative where char is signed: 0xE9 gives the
    // digits at 14 and 9, "E9".
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
        static const char* hex = "0123456789ABCDEF";
        shown = std::string("byte 0x") + hex[(static_cast<unsigned char>(c) >> 4)] +
                hex[static_cast<unsigned char>(c) & 15];
    } else {
        shown = std::string("'") + c + "'";
    }
    throw SyntaxError(t.where, "unexpected " + shown);
}

std::string describe(const Token& t)
{
    switch (t.kind) {
    case TokenKind::End:
        return "the end of the file";
    case TokenKind::String:
        return "a string";
    case TokenKind::Number:
        return "'" + std::string(t.text) + "'";
    case TokenKind::Identifier:
    case TokenKind::Punct:
        break;
    }
    return "'" + std::string(t.text) + "'";
}

} // namespace hostcan::dbc::detail
