// Tokens of DBC text: identifiers, unsigned numbers (a sign is a token of its own, so that the
// ranges "3-5" of SG_MUL_VAL_ and the "@1-" of a signal read the same way), quoted strings with
// \" and \\ escapes spanning lines, and single-character punctuation. CRLF and LF both end lines.
#pragma once

#include <hostcan/dbc.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace hostcan::dbc::detail {

enum class TokenKind { End, Identifier, Number, String, Punct };

struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;  // identifier, number, punctuation; for a string its raw inside
    std::string value;      // a string's text with its escapes resolved
    Position where;
    bool firstOnLine = false;
    bool integer = false;   // a number without fraction or exponent
    char punct() const { return kind == TokenKind::Punct ? text[0] : '\0'; }
};

// Thrown inside the reader; parse() turns it into its result.
struct SyntaxError : std::runtime_error {
    SyntaxError(Position p, const std::string& what) : std::runtime_error(what), where(p) {}
    Position where;
};

class Lexer {
public:
    explicit Lexer(std::string_view text);
    const Token& peek();
    Token next();
    Position position() const { return {line_, column_}; }

private:
    void skipSpace();
    Token scan();

    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
    int lastTokenLine_ = 0;
    bool havePeek_ = false;
    Token peeked_;
};

std::string describe(const Token& t);

} // namespace hostcan::dbc::detail
