/*
 * Reads DBC statements one after another and fills the database and the parse state handed in.
 * run() looks at the next token, statement() picks a method by the keyword, and that method takes
 * its whole statement from the lexer. Messages are stored as they are read and found again by
 * their id, so a comment, attribute or value list has to come after the object it names, or it is
 * ignored with a warning. Broken syntax throws SyntaxError and ends the reading. Extended
 * multiplexing and a record of the attribute values go into the parse state.
 */
#include "dbc_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace hostcan::dbc::detail {

namespace {

// Statements this reader knows but whose content nothing uses: skipped to their ';' with a
// warning, so that a file using them loads.
const std::unordered_set<std::string_view> kSkipped = {
    "SGTYPE_",    "SGTYPE_VAL_", "SIG_TYPE_REF_",   "CAT_DEF_",   "CAT_",        "FILTER",
    "BA_DEF_SGTYPE_", "BA_SGTYPE_", "SIGTYPE_VALTYPE_", "ENVVAR_DATA_", "BU_SG_REL_", "BU_EV_REL_",
    "BU_BO_REL_", "NS_DESC_",     "EV_DATA_"};

// Words that end a list of names which has no ';' of its own: nodes() and the receivers in
// signal() stop at them. A keyword that statement() handles has to be here or in kSkipped, or
// after BU_ it would be read as one more node.
const std::unordered_set<std::string_view> kKeywords = {
    "VERSION", "NS_", "BS_", "BU_", "BO_", "SG_", "CM_", "BA_DEF_", "BA_DEF_DEF_", "BA_",
    "BA_DEF_REL_", "BA_DEF_DEF_REL_", "BA_REL_", "VAL_", "VAL_TABLE_", "SIG_GROUP_",
    "SIG_VALTYPE_", "SG_MUL_VAL_", "BO_TX_BU_", "EV_"};

bool isKeyword(std::string_view w)
{
    return kKeywords.count(w) != 0 || kSkipped.count(w) != 0;
}

// Holds the state for one text: the lexer's place in it and the two maps over its messages. The
// database and the parse state are references, so they must outlive the object.
class Parser {
public:
    Parser(std::string_view text, Database& db, ParseState& state) : lex_(text), db_(db), st_(state) {}

    // Each round has to start at the first token of a statement. A method that left part of its
    // statement behind would make this loop take the rest for a keyword.
    void run()
    {
        while (true) {
            const Token& t = lex_.peek();
            if (t.kind == TokenKind::End)
                return;
            if (t.kind != TokenKind::Identifier)
                fail(t, "expected a keyword (BO_, SG_, CM_, BA_, VAL_, ...)");
            statement();
        }
    }

private:
    [[noreturn]] void fail(const Token& t, const std::string& expected)
    {
        throw SyntaxError(t.where, expected + ", found " + describe(t));
    }
    void warn(Position p, std::string text) { db_.warnings.push_back({p, std::move(text)}); }

    bool peekPunct(char c) { return lex_.peek().punct() == c; }
    bool peekWord(std::string_view w)
    {
        const Token& t = lex_.peek();
        return t.kind == TokenKind::Identifier && t.text == w;
    }
    // punct() gives '\0' for tokens of other kinds, so a string or a number fails the comparison
    // as well. The context, when given, only adds to the error text.
    Token expectPunct(char c, const char* context = nullptr)
    {
        Token t = lex_.next();
        if (t.punct() != c)
            fail(t, std::string("expected '") + c + "'" + (context ? std::string(" ") + context : ""));
        return t;
    }
    Token expectIdentifier(const std::string& what)
    {
        Token t = lex_.next();
        if (t.kind != TokenKind::Identifier)
            fail(t, "expected " + what);
        return t;
    }
    Token expectString(const std::string& what)
    {
        Token t = lex_.next();
        if (t.kind != TokenKind::String)
            fail(t, "expected " + what + " (a quoted string)");
        return t;
    }
    // A number with an optional sign before it.
    double expectNumber(const std::string& what, Position* where = nullptr)
    {
        Token t = lex_.next();
        if (where)
            *where = t.where;
        bool negative = false;
        // The lexer hands over "-5" as '-' and "5", so the sign is taken first, and blanks between
        // the two make no difference.
        if (t.punct() == '-' || t.punct() == '+') {
            negative = t.punct() == '-';
            t = lex_.next();
        }
        if (t.kind != TokenKind::Number)
            fail(t, "expected " + what + " (a number)");
        const std::string s(t.text);
        const double v = std::strtod(s.c_str(), nullptr);
        return negative ? -v : v;
    }
    // An unsigned integer of at most `max`.
    uint64_t expectUnsigned(const std::string& what, uint64_t max, Position* where = nullptr)
    {
        Token t = lex_.next();
        if (where)
            *where = t.where;
        // t.integer turns away "8.0" and "1e3", even though their values are whole.
        if (t.kind != TokenKind::Number || !t.integer)
            fail(t, "expected " + what + " (an unsigned integer)");
        const std::string s(t.text);
        // strtoull sets errno on overflow but does not clear it, so it is zeroed first. The
        // overflow result is the largest 64-bit value, which v > max would let through when max is
        // ~0ull; only errno tells the two apart.
        errno = 0;
        const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
        if (errno == ERANGE || v > max)
            throw SyntaxError(t.where, "expected " + what + " of at most " + std::to_string(max) +
                                           ", found " + s);
        return v;
    }
    // Takes values from -2^63 to 2^64 - 1. Those above 2^63 - 1 come back negative:
    // 18446744073709551615 becomes -1.
    int64_t expectInteger(const std::string& what)
    {
        Token t = lex_.next();
        bool negative = false;
        if (t.punct() == '-' || t.punct() == '+') {
            negative = t.punct() == '-';
            t = lex_.next();
        }
        if (t.kind != TokenKind::Number || !t.integer)
            fail(t, "expected " + what + " (an integer)");
        const std::string s(t.text);
        errno = 0;
        const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
        // After a minus, 2^63 itself is still allowed. The subtraction 0 - v is unsigned and
        // wraps, so -9223372036854775808 is reached without a signed overflow.
        if (errno == ERANGE || (negative && v > (1ull << 63)))
            throw SyntaxError(t.where, "expected " + what + " within 64 bits, found " + s);
        // A value table may write an unsigned 64-bit value; it is kept as its bit pattern.
        return negative ? int64_t(0 - v) : int64_t(v);
    }
    // The kind of the value follows the token in the file, not the type the attribute was defined
    // with; nothing is converted here.
    AttributeValue expectAttributeValue()
    {
        AttributeValue v;
        if (lex_.peek().kind == TokenKind::String) {
            v.isString = true;
            v.text = lex_.next().value;
        } else {
            v.number = expectNumber("an attribute value");
        }
        return v;
    }
    void expectSemicolon(const char* context) { expectPunct(';', context); }

    // The id is returned as the file writes it, with bit 31 still in place, because messages are
    // looked up in that form.
    uint32_t expectMessageId(Position* where = nullptr)
    {
        return uint32_t(expectUnsigned("a message id", 0xFFFFFFFFull, where));
    }
    // Finds only messages already stored, and gives -1 for others. The result is an index and not
    // a pointer, because db_.messages may move its elements as it grows.
    int messageIndex(uint32_t fileId) const
    {
        auto it = byFileId_.find(fileId);
        return it == byFileId_.end() ? -1 : int(it->second);
    }
    // The message and signal a statement names, or -1 with a warning.
    bool findSignal(uint32_t fileId, const std::string& name, Position where, const char* what,
                    int& mi, int& si)
    {
        // Both mi and si are set on every path, but only a true result makes them usable as
        // indexes.
        mi = messageIndex(fileId);
        si = -1;
        if (mi < 0) {
            warn(where, std::string(what) + " for message id " + std::to_string(fileId) +
                            ", which the file does not define; ignored");
            return false;
        }
        si = db_.messages[size_t(mi)].signalIndex(name);
        if (si < 0) {
            warn(where, std::string(what) + " for signal \"" + name + "\", which message \"" +
                            db_.messages[size_t(mi)].name + "\" does not have; ignored");
            return false;
        }
        return true;
    }

    void statement()
    {
        // The keyword is held as a token of its own, since message() and skipStatement() still
        // need its position after reading further tokens.
        const Token kw = lex_.next();
        const std::string_view w = kw.text;
        if (w == "VERSION") {
            db_.version = expectString("the version").value;
        } else if (w == "NS_") {
            newSymbols();
        } else if (w == "BS_") {
            bitTiming();
        } else if (w == "BU_") {
            nodes();
        } else if (w == "VAL_TABLE_") {
            valueTable();
        } else if (w == "BO_") {
            message(kw);
        } else if (w == "SG_") {
            // message() takes the SG_ entries that follow its BO_, so an SG_ that arrives here has
            // no message to belong to.
            throw SyntaxError(kw.where, "expected BO_ before SG_ (a signal belongs to a message)");
        } else if (w == "BO_TX_BU_") {
            extraSenders();
        } else if (w == "CM_") {
            comment();
        } else if (w == "BA_DEF_" || w == "BA_DEF_REL_") {
            attributeDefinition(w == "BA_DEF_REL_");
        } else if (w == "BA_DEF_DEF_" || w == "BA_DEF_DEF_REL_") {
            attributeDefault();
        } else if (w == "BA_") {
            attributeValue();
        } else if (w == "BA_REL_") {
            relationAttribute();
        } else if (w == "VAL_") {
            values();
        } else if (w == "SIG_GROUP_") {
            signalGroup();
        } else if (w == "SIG_VALTYPE_") {
            signalValueType();
        } else if (w == "SG_MUL_VAL_") {
            extendedMultiplexing();
        } else if (w == "EV_") {
            environmentVariable();
        } else if (kSkipped.count(w)) {
            skipStatement(kw);
        } else {
            throw SyntaxError(kw.where, "expected a keyword (BO_, SG_, CM_, BA_, VAL_, ...), found '" +
                                            std::string(w) + "'");
        }
    }

    void newSymbols()
    {
        expectPunct(':', "after NS_");
        // The list runs on indented lines; the next statement starts a line of its own.
        while (true) {
            // The names listed can be keywords themselves, so a keyword cannot end the list and
            // the layout has to. With an indented CM_ and then BS_ at column 1, CM_ is stored as a
            // name and BS_ ends the list.
            const Token& t = lex_.peek();
            if (t.kind != TokenKind::Identifier || (t.firstOnLine && t.where.column == 1))
                return;
            db_.newSymbols.emplace_back(lex_.next().text);
        }
    }

    void bitTiming()
    {
        expectPunct(':', "after BS_");
        // An empty "BS_:" is accepted and leaves db_.baudrate as it was.
        if (lex_.peek().kind != TokenKind::Number)
            return;
        db_.baudrate = uint32_t(expectUnsigned("the baudrate", 0xFFFFFFFFull));
        if (peekPunct(':')) {
            lex_.next();
            // BTR1 and BTR2 are checked for their form and then dropped.
            expectUnsigned("BTR1", 0xFFFFFFFFull);
            expectPunct(',', "between BTR1 and BTR2");
            expectUnsigned("BTR2", 0xFFFFFFFFull);
        }
    }

    // The node list has no closing mark. It ends at a keyword or at a token that is no identifier,
    // so it may be empty or run over several lines.
    void nodes()
    {
        expectPunct(':', "after BU_");
        while (true) {
            const Token& t = lex_.peek();
            if (t.kind != TokenKind::Identifier || isKeyword(t.text))
                return;
            Node n;
            n.name = std::string(lex_.next().text);
            db_.nodes.push_back(std::move(n));
        }
    }

    // Reads pairs of number and text up to the ';' and takes the ';' too, so callers must not
    // expect one afterwards. A value listed twice keeps its later text, and an empty list gives an
    // empty table.
    ValueTable valuePairs(const char* context)
    {
        ValueTable table;
        while (!peekPunct(';')) {
            const Token& t = lex_.peek();
            // Without this test the end of the file would be reported as a missing value instead
            // of a missing ';'.
            if (t.kind == TokenKind::End)
                fail(t, std::string("expected ';' ") + context);
            const int64_t v = expectInteger("a value");
            table[v] = expectString("the value's description").value;
        }
        lex_.next();
        return table;
    }

    void valueTable()
    {
        const std::string name(expectIdentifier("the value table's name").text);
        // A later table of the same name replaces the earlier one.
        db_.valueTables[name] = valuePairs("after the value table");
    }

    // Reads BO_ with the SG_ entries under it. The message is built in m and stored only at the
    // end, after its id has passed both duplicate checks, so a failure leaves no half-read message
    // in the database.
    void message(const Token& kw)
    {
        Position idAt;
        const uint32_t fileId = expectMessageId(&idAt);
        Message m;
        m.fileId = fileId;
        m.where = kw.where;
        const Token name = expectIdentifier("the message's name");
        m.name = std::string(name.text);
        expectPunct(':', "after the message's name");
        Position lengthAt;
        m.length = int(expectUnsigned("the message's length in bytes", 64, &lengthAt));
        const Token sender = lex_.next();
        if (sender.kind != TokenKind::Identifier)
            fail(sender, "expected the sending node (or Vector__XXX)");
        m.senders.emplace_back(sender.text);
        bool keep = true;
        // Bit 31 marks an extended id and is no part of it: 2147483939 is 0x80000123, so m.id
        // becomes 0x123.
        if (fileId & 0x80000000u) {
            m.extended = true;
            m.id = fileId & 0x7FFFFFFFu;
            // This id has to be tested before the 29-bit limit. Without bit 31 it is 0x40000000,
            // which the limit would turn into an error.
            if (fileId == 0xC0000000u) {
                warn(kw.where, "message \"" + m.name +
                                   "\" holds signals of no frame (VECTOR__INDEPENDENT_SIG_MSG); not decoded");
                keep = false;
            } else if (m.id > 0x1FFFFFFFu) {
                throw SyntaxError(idAt, "expected an extended id of at most 29 bits (bit 31 set), found " +
                                            std::to_string(fileId));
            }
        } else if (fileId > 0x7FFu) {
            if (fileId > 0x1FFFFFFFu)
                throw SyntaxError(idAt, "expected a message id of at most 29 bits, found " +
                                            std::to_string(fileId));
            warn(idAt, "message \"" + m.name + "\": id " + std::to_string(fileId) +
                           " is above 0x7FF without the extended flag (bit 31); read as extended");
            m.extended = true;
            m.id = fileId;
        } else {
            m.id = fileId;
        }
        // The signals are read even for a message that is not kept; otherwise the next SG_ would
        // reach statement() and throw.
        while (peekWord("SG_")) {
            lex_.next();
            signal(m);
        }
        // Nothing is entered in the maps, so messageIndex() gives -1 for this id, and a second
        // such message does not count as a duplicate.
        if (!keep)
            return;
        if (messageIndex(fileId) >= 0)
            throw SyntaxError(idAt, "message id " + std::to_string(fileId) + " is already defined at line " +
                                        std::to_string(db_.messages[size_t(messageIndex(fileId))].where.line));
        // Two file ids can mean the same frame: 2048, read as extended, and 2147485696
        // (0x80000800) both give the key 0x80000800, which the check by file id above cannot
        // notice. A standard and an extended message with the same number differ in bit 31 and may
        // stand side by side.
        const uint32_t key = m.id | (m.extended ? 0x80000000u : 0u);
        auto same = byKey_.find(key);
        if (same != byKey_.end()) {
            const Message& other = db_.messages[same->second];
            throw SyntaxError(idAt, "message id " + std::to_string(fileId) + " is the id of message \"" +
                                        other.name + "\" (line " + std::to_string(other.where.line) + ")");
        }
        // Both maps take the index the message is about to get, so they have to be filled before
        // push_back() changes the size.
        byKey_[key] = uint32_t(db_.messages.size());
        byFileId_[fileId] = uint32_t(db_.messages.size());
        db_.messages.push_back(std::move(m));
    }

    // Reads one signal, whose SG_ the caller has already taken, and adds it to m. The parts come
    // in a fixed order, as in: Speed m2 : 0|16@1+ (0.1,0) [0|6553.5] "km/h" ECU1
    void signal(Message& m)
    {
        Signal s;
        const Token name = expectIdentifier("the signal's name");
        s.name = std::string(name.text);
        s.where = name.where;
        if (m.signalIndex(s.name) >= 0)
            throw SyntaxError(name.where, "signal \"" + s.name + "\" is already defined in message \"" +
                                              m.name + "\"");
        // An identifier before the ':' can only be a multiplexer indicator.
        if (lex_.peek().kind == TokenKind::Identifier) {
            const Token mux = lex_.next();
            multiplexIndicator(mux, s);
        }
        expectPunct(':', "after the signal's name");
        Position startAt;
        // The largest start bit is the last bit of 64 bytes: 64 * 8 - 1 = 511.
        s.startBit = int(expectUnsigned("the start bit", 511, &startAt));
        expectPunct('|', "after the start bit");
        Position lengthAt;
        s.length = int(expectUnsigned("the length in bits", 64, &lengthAt));
        if (s.length == 0)
            throw SyntaxError(lengthAt, "expected a length of 1 to 64 bits, found 0");
        expectPunct('@', "after the length");
        const Token order = lex_.next();
        // The text is compared and not the value, so "01" is refused as well.
        if (order.kind != TokenKind::Number || (order.text != "0" && order.text != "1"))
            fail(order, "expected the byte order, 0 (big-endian) or 1 (little-endian)");
        s.byteOrder = order.text == "1" ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
        const Token sign = lex_.next();
        if (sign.punct() != '+' && sign.punct() != '-')
            fail(sign, "expected '+' (unsigned) or '-' (signed)");
        s.isSigned = sign.punct() == '-';
        expectPunct('(', "before the factor");
        s.factor = expectNumber("the factor");
        expectPunct(',', "between factor and offset");
        s.offset = expectNumber("the offset");
        expectPunct(')', "after the offset");
        expectPunct('[', "before the minimum");
        s.minimum = expectNumber("the minimum");
        expectPunct('|', "between minimum and maximum");
        s.maximum = expectNumber("the maximum");
        expectPunct(']', "after the maximum");
        s.unit = expectString("the unit").value;
        // lastByte may be read only after computeLayout() has run. The check is needed although
        // start bit and length are each in range: in little-endian order, start bit 508 with
        // length 8 ends at bit 515, which lies in byte 64, while the last one allowed is byte 63.
        computeLayout(s);
        if (s.lastByte >= 64)
            throw SyntaxError(startAt, "signal \"" + s.name + "\" reaches past byte 64 (start bit " +
                                           std::to_string(s.startBit) + ", " + std::to_string(s.length) +
                                           " bits)");
        // Receivers: names separated by commas (some writers use spaces), on the signal's line.
        const int line = name.where.line;
        // No ';' closes a signal, so the line test keeps a word on the following line from
        // becoming a receiver. A keyword ends the list as well, and the list may be empty.
        while (true) {
            const Token& t = lex_.peek();
            if (t.punct() == ',') {
                lex_.next();
                continue;
            }
            if (t.kind != TokenKind::Identifier || t.where.line != line || isKeyword(t.text))
                break;
            s.receivers.emplace_back(lex_.next().text);
        }
        m.signals.push_back(std::move(s));
    }

    // "M", "mN" or "mNM".
    void multiplexIndicator(const Token& t, Signal& s)
    {
        // After the loop n stands behind the last digit. For "m12M" it is 3, the value is 12, and
        // the 'M' left at index 3 makes the signal a multiplexor too. For "m12" nothing is left,
        // so the signal is only multiplexed.
        const std::string_view w = t.text;
        if (w == "M") {
            s.isMultiplexor = true;
            return;
        }
        size_t n = 1;
        while (n < w.size() && w[n] >= '0' && w[n] <= '9')
            ++n;
        const bool ok = w.size() >= 2 && w[0] == 'm' && n > 1 && n <= 20 &&
                        (n == w.size() || (n + 1 == w.size() && w[n] == 'M'));
        if (!ok)
            fail(t, "expected ':' or a multiplexer indicator (M, m<number>, m<number>M)");
        errno = 0;
        const unsigned long long v = std::strtoull(std::string(w.substr(1, n - 1)).c_str(), nullptr, 10);
        if (errno == ERANGE)
            fail(t, "expected a multiplexer value within 64 bits");
        s.multiplexed = true;
        // A single value is stored as a range of one: m5 becomes 5 to 5.
        s.muxRanges = {{v, v}};
        s.isMultiplexor = n < w.size();
    }

    // The whole statement is taken before the message is looked up, so that after a warning the
    // lexer stands at the next statement. Commas between the names are optional.
    void extraSenders()
    {
        Position where;
        const uint32_t fileId = expectMessageId(&where);
        expectPunct(':', "after the message id");
        std::vector<std::string> senders;
        while (!peekPunct(';')) {
            if (peekPunct(',')) {
                lex_.next();
                continue;
            }
            senders.emplace_back(expectIdentifier("a sending node or ';'").text);
        }
        lex_.next();
        const int mi = messageIndex(fileId);
        if (mi < 0) {
            warn(where, "BO_TX_BU_ for message id " + std::to_string(fileId) +
                            ", which the file does not define; ignored");
            return;
        }
        auto& list = db_.messages[size_t(mi)].senders;
        // A name already in the list is skipped, so neither the sender given by BO_ nor a repeat
        // within this statement is added again.
        for (auto& s : senders) {
            bool have = false;
            for (auto& o : list)
                have = have || o == s;
            if (!have)
                list.push_back(std::move(s));
        }
    }

    // The first token after CM_ decides: a string is the comment of the whole file, an identifier
    // tells the kind of object. Text and ';' are read before an unknown object is reported, so
    // that reading can go on behind the statement. A second comment for the same object replaces
    // the first.
    void comment()
    {
        const Token& t = lex_.peek();
        if (t.kind == TokenKind::String) {
            db_.comment = lex_.next().value;
            expectSemicolon("after the comment");
            return;
        }
        const Token kind = expectIdentifier("BU_, BO_, SG_, EV_ or the comment's text");
        std::string* target = nullptr;
        if (kind.text == "BU_") {
            const Token n = expectIdentifier("the node's name");
            const std::string text = expectString("the comment").value;
            expectSemicolon("after the comment");
            for (auto& node : db_.nodes)
                if (node.name == n.text)
                    target = &node.comment;
            if (!target)
                warn(n.where, "comment for node \"" + std::string(n.text) + "\", which BU_ does not list; ignored");
            else
                *target = text;
        } else if (kind.text == "BO_") {
            Position where;
            const uint32_t fileId = expectMessageId(&where);
            const std::string text = expectString("the comment").value;
            expectSemicolon("after the comment");
            const int mi = messageIndex(fileId);
            if (mi < 0)
                warn(where, "comment for message id " + std::to_string(fileId) +
                                ", which the file does not define; ignored");
            else
                db_.messages[size_t(mi)].comment = text;
        } else if (kind.text == "SG_") {
            Position where;
            const uint32_t fileId = expectMessageId(&where);
            const std::string name(expectIdentifier("the signal's name").text);
            const std::string text = expectString("the comment").value;
            expectSemicolon("after the comment");
            int mi, si;
            if (findSignal(fileId, name, where, "comment", mi, si))
                db_.messages[size_t(mi)].signals[size_t(si)].comment = text;
        } else if (kind.text == "EV_") {
            const Token n = expectIdentifier("the environment variable's name");
            const std::string text = expectString("the comment").value;
            expectSemicolon("after the comment");
            for (auto& ev : db_.environmentVariables)
                if (ev.name == n.text)
                    target = &ev.comment;
            if (!target)
                warn(n.where, "comment for environment variable \"" + std::string(n.text) +
                                  "\", which the file does not define; ignored");
            else
                *target = text;
        } else {
            fail(kind, "expected BU_, BO_, SG_, EV_ or the comment's text");
        }
    }

    // Reads BA_DEF_ or BA_DEF_REL_. objectKind stays empty when the name follows the keyword
    // directly, which for BA_DEF_ means an attribute of the file itself. The number types need a
    // minimum and a maximum, ENUM takes a list of labels, and STRING takes nothing more.
    void attributeDefinition(bool relation)
    {
        AttributeDefinition d;
        d.relation = relation;
        if (lex_.peek().kind == TokenKind::Identifier) {
            const Token kind = lex_.next();
            static const std::unordered_set<std::string_view> plain = {"BU_", "BO_", "SG_", "EV_"};
            static const std::unordered_set<std::string_view> rel = {"BU_SG_REL_", "BU_EV_REL_", "BU_BO_REL_"};
            // Each of the two statements has its own set of kinds, so BA_DEF_ with BU_SG_REL_
            // fails here.
            if (!(relation ? rel : plain).count(kind.text))
                fail(kind, relation ? "expected BU_SG_REL_, BU_EV_REL_, BU_BO_REL_ or the attribute's name"
                                    : "expected BU_, BO_, SG_, EV_ or the attribute's name");
            d.objectKind = std::string(kind.text);
        }
        d.name = expectString("the attribute's name").value;
        const Token type = expectIdentifier("the attribute's type (INT, HEX, FLOAT, STRING, ENUM)");
        d.type = std::string(type.text);
        if (d.type == "INT" || d.type == "HEX" || d.type == "FLOAT") {
            d.minimum = expectNumber("the attribute's minimum");
            d.maximum = expectNumber("the attribute's maximum");
        } else if (d.type == "ENUM") {
            while (!peekPunct(';')) {
                if (peekPunct(',')) {
                    lex_.next();
                    continue;
                }
                d.enumLabels.push_back(expectString("an enumeration label").value);
            }
        } else if (d.type != "STRING") {
            fail(type, "expected the attribute's type (INT, HEX, FLOAT, STRING, ENUM)");
        }
        expectSemicolon("after the attribute definition");
        for (auto& other : db_.attributeDefinitions) {
            if (other.name == d.name && other.objectKind == d.objectKind) {
                warn(type.where, "attribute \"" + d.name + "\" is defined twice; the later definition holds");
                // The entry is replaced as a whole and keeps its place in the list. A default set
                // for the old definition goes with it, so BA_DEF_DEF_ has to follow the later
                // definition to count.
                other = std::move(d);
                return;
            }
        }
        db_.attributeDefinitions.push_back(std::move(d));
    }

    // The pointer leads into db_.attributeDefinitions and holds only until another definition is
    // added. An unknown name gives nullptr.
    AttributeDefinition* definition(const std::string& name)
    {
        for (auto& d : db_.attributeDefinitions)
            if (d.name == name)
                return &d;
        return nullptr;
    }

    // The definition has to come earlier in the file. A default for an unknown attribute is read
    // to its ';' and dropped.
    void attributeDefault()
    {
        const Token name = expectString("the attribute's name");
        const AttributeValue v = expectAttributeValue();
        expectSemicolon("after the attribute default");
        AttributeDefinition* d = definition(name.value);
        if (!d) {
            warn(name.where, "default for attribute \"" + name.value + "\", which BA_DEF_ does not define; ignored");
            return;
        }
        d->defaultValue = v;
    }

    // Stores a BA_ value under the object it names and also leaves a record of it in
    // st_.attributeValues. target starts at the attributes of the file, which is right when no
    // kind follows BA_ and the name, and is turned to another object otherwise.
    void attributeValue()
    {
        const Token name = expectString("the attribute's name");
        // The -1 pair stands for no message and no signal, and stays so for the file, nodes and
        // environment variables. Indexes are recorded because they stay right when db_.messages
        // grows later.
        PendingAttribute pending{name.value, name.where, -1, -1};
        Attributes* target = &db_.attributes;
        // Takes the place of an object the file does not define. The value and the ';' are still
        // read, then the comparison with &discard returns before anything is stored.
        Attributes discard;
        if (lex_.peek().kind == TokenKind::Identifier) {
            const Token kind = lex_.next();
            if (kind.text == "BU_") {
                const Token n = expectIdentifier("the node's name");
                target = nullptr;
                for (auto& node : db_.nodes)
                    if (node.name == n.text)
                        target = &node.attributes;
                if (!target) {
                    warn(n.where, "attribute for node \"" + std::string(n.text) + "\", which BU_ does not list; ignored");
                    target = &discard;
                }
            } else if (kind.text == "BO_") {
                Position where;
                const uint32_t fileId = expectMessageId(&where);
                pending.message = messageIndex(fileId);
                if (pending.message < 0) {
                    warn(where, "attribute for message id " + std::to_string(fileId) +
                                    ", which the file does not define; ignored");
                    target = &discard;
                } else {
                    target = &db_.messages[size_t(pending.message)].attributes;
                }
            } else if (kind.text == "SG_") {
                Position where;
                const uint32_t fileId = expectMessageId(&where);
                const std::string sig(expectIdentifier("the signal's name").text);
                int mi, si;
                if (findSignal(fileId, sig, where, "attribute", mi, si)) {
                    pending.message = mi;
                    pending.signal = si;
                    target = &db_.messages[size_t(mi)].signals[size_t(si)].attributes;
                } else {
                    target = &discard;
                }
            } else if (kind.text == "EV_") {
                const Token n = expectIdentifier("the environment variable's name");
                target = nullptr;
                for (auto& ev : db_.environmentVariables)
                    if (ev.name == n.text)
                        target = &ev.attributes;
                if (!target) {
                    warn(n.where, "attribute for environment variable \"" + std::string(n.text) +
                                      "\", which the file does not define; ignored");
                    target = &discard;
                }
            } else {
                fail(kind, "expected BU_, BO_, SG_, EV_ or the attribute's value");
            }
        }
        const AttributeValue v = expectAttributeValue();
        expectSemicolon("after the attribute value");
        if (target == &discard)
            return;
        if (!definition(pending.name))
            warn(name.where, "attribute \"" + pending.name + "\" has no definition (BA_DEF_); kept, not used");
        (*target)[pending.name] = v;
        // pending is moved away here, so its name has to be used for the map entry first. An
        // attribute given twice has the later value in the map but leaves two records.
        st_.attributeValues.push_back(std::move(pending));
    }

    // The names and the message id are stored as the file gives them, without a lookup of the
    // objects. The relation word decides which fields are filled: BU_EV_REL_ sets no message id
    // and BU_BO_REL_ no target.
    void relationAttribute()
    {
        RelationAttribute r;
        const Token name = expectString("the attribute's name");
        r.attribute = name.value;
        const Token rel = expectIdentifier("BU_SG_REL_, BU_EV_REL_ or BU_BO_REL_");
        r.relation = std::string(rel.text);
        r.node = std::string(expectIdentifier("the node's name").text);
        if (r.relation == "BU_SG_REL_") {
            const Token sg = expectIdentifier("SG_");
            if (sg.text != "SG_")
                fail(sg, "expected SG_");
            r.messageFileId = expectMessageId();
            r.target = std::string(expectIdentifier("the signal's name").text);
        } else if (r.relation == "BU_EV_REL_") {
            r.target = std::string(expectIdentifier("the environment variable's name").text);
        } else if (r.relation == "BU_BO_REL_") {
            r.messageFileId = expectMessageId();
        } else {
            // The node's name has been read by now, but the error is placed at the relation word,
            // which is the wrong one.
            fail(rel, "expected BU_SG_REL_, BU_EV_REL_ or BU_BO_REL_");
        }
        r.value = expectAttributeValue();
        expectSemicolon("after the attribute value");
        if (!definition(r.attribute))
            warn(name.where, "attribute \"" + r.attribute + "\" has no definition (BA_DEF_REL_); kept, not used");
        db_.relationAttributes.push_back(std::move(r));
    }

    // VAL_ has two forms: a name starts the values of an environment variable, a message id those
    // of a signal. The signal has to be defined by then, also because its sign and length decide
    // how the keys are read.
    void values()
    {
        const Token& t = lex_.peek();
        if (t.kind == TokenKind::Identifier) {
            const Token n = lex_.next();
            ValueTable table = valuePairs("after the values");
            for (auto& ev : db_.environmentVariables) {
                if (ev.name == n.text) {
                    ev.values = std::move(table);
                    return;
                }
            }
            warn(n.where, "VAL_ for environment variable \"" + std::string(n.text) +
                              "\", which the file does not define; ignored");
            return;
        }
        Position where;
        const uint32_t fileId = expectMessageId(&where);
        const std::string sig(expectIdentifier("the signal's name").text);
        ValueTable table = valuePairs("after the values");
        int mi, si;
        if (findSignal(fileId, sig, where, "VAL_", mi, si)) {
            Signal& s = db_.messages[size_t(mi)].signals[size_t(si)];
            // At 64 bits top << 1 would wrap to 0, and expectInteger() has already turned such bit
            // patterns into negative values.
            if (s.isSigned && s.length < 64) {
                // Files write a signed signal's values either signed or as their unsigned bit
                // pattern; both mean the same raw value.
                ValueTable signedTable;
                // For 8 bits top is 128 and top << 1 is 256, so 255 becomes 255 - 256 = -1, while
                // 5, -1 and 300 keep their keys.
                const uint64_t top = 1ull << (s.length - 1);
                for (auto& [k, v] : table) {
                    const uint64_t u = uint64_t(k);
                    int64_t key = k;
                    if (k >= 0 && u >= top && u < (top << 1))
                        key = int64_t(u - (top << 1));
                    // If an 8-bit signal lists both 255 and -1, the two meet in one key and one
                    // text remains.
                    signedTable[key] = std::move(v);
                }
                table = std::move(signedTable);
            }
            s.values = std::move(table);
        }
    }

    // The group is stored even if its message is unknown, unlike a comment or an attribute, and
    // the names of its signals are not looked up. Commas between them are optional.
    void signalGroup()
    {
        SignalGroup g;
        Position where;
        g.messageFileId = expectMessageId(&where);
        g.name = std::string(expectIdentifier("the signal group's name").text);
        g.repetitions = uint32_t(expectUnsigned("the repetitions", 0xFFFFFFFFull));
        expectPunct(':', "after the repetitions");
        while (!peekPunct(';')) {
            if (peekPunct(',')) {
                lex_.next();
                continue;
            }
            g.signals.emplace_back(expectIdentifier("a signal's name or ';'").text);
        }
        lex_.next();
        if (messageIndex(g.messageFileId) < 0)
            warn(where, "signal group \"" + g.name + "\" for message id " + std::to_string(g.messageFileId) +
                            ", which the file does not define; kept");
        db_.signalGroups.push_back(std::move(g));
    }

    // Changes the value type of a signal that is already stored. The statement is read to its ';'
    // first, so an unknown signal costs only a warning.
    void signalValueType()
    {
        Position where;
        const uint32_t fileId = expectMessageId(&where);
        const std::string sig(expectIdentifier("the signal's name").text);
        if (peekPunct(':'))
            lex_.next();
        Position typeAt;
        const uint64_t type = expectUnsigned("the value type (0 integer, 1 float, 2 double)", 2, &typeAt);
        expectSemicolon("after the value type");
        int mi, si;
        if (!findSignal(fileId, sig, where, "SIG_VALTYPE_", mi, si))
            return;
        Signal& s = db_.messages[size_t(mi)].signals[size_t(si)];
        if (type == 0) {
            s.valueType = ValueType::Integer;
            return;
        }
        // The width has to match exactly: a 16-bit signal declared as type 1 is an error and not a
        // warning, since a float takes all of its 32 bits.
        const int bits = type == 1 ? 32 : 64;
        if (s.length != bits)
            throw SyntaxError(typeAt, "signal \"" + sig + "\" is " + std::to_string(s.length) + " bits long; a " +
                                          (type == 1 ? "float" : "double") + " needs " + std::to_string(bits));
        s.valueType = type == 1 ? ValueType::Float32 : ValueType::Float64;
    }

    // Nothing is looked up here; names and ranges go into st_.extendedMux as written. SG_MUL_VAL_
    // 100 Torque Mode 3-5, 7-7; gives the ranges 3 to 5 and 7 to 7, with Mode as the switch.
    void extendedMultiplexing()
    {
        ExtendedMux e;
        e.messageFileId = expectMessageId(&e.where);
        e.signal = std::string(expectIdentifier("the multiplexed signal's name").text);
        e.switchName = std::string(expectIdentifier("the multiplexor's name").text);
        // A range is read before the first test for ';', so an empty list is an error, and so is a
        // comma right before the ';'.
        while (true) {
            Position lowAt;
            // With ~0ull as the limit, only a number that overflows 64 bits is refused.
            const uint64_t low = expectUnsigned("a range's low value", ~0ull, &lowAt);
            expectPunct('-', "between a range's values");
            const uint64_t high = expectUnsigned("a range's high value", ~0ull);
            if (high < low)
                throw SyntaxError(lowAt, "expected a range low-high with low <= high, found " +
                                             std::to_string(low) + "-" + std::to_string(high));
            e.ranges.emplace_back(low, high);
            const Token t = lex_.next();
            if (t.punct() == ';')
                break;
            if (t.punct() != ',')
                fail(t, "expected ',' or ';' after a range");
        }
        st_.extendedMux.push_back(std::move(e));
    }

    // The fields come in a fixed order: EV_ Lamp: 0 [0|1] "" 0 7 DUMMY_NODE_VECTOR0 ECU1; has the
    // initial value 0 and the id 7. The variable is stored after its ';', and from then on CM_,
    // BA_ and VAL_ find it by name.
    void environmentVariable()
    {
        EnvironmentVariable ev;
        ev.name = std::string(expectIdentifier("the environment variable's name").text);
        expectPunct(':', "after the environment variable's name");
        ev.type = int(expectUnsigned("the type (0 integer, 1 float, 2 string)", 2));
        expectPunct('[', "before the minimum");
        ev.minimum = expectNumber("the minimum");
        expectPunct('|', "between minimum and maximum");
        ev.maximum = expectNumber("the maximum");
        expectPunct(']', "after the maximum");
        ev.unit = expectString("the unit").value;
        ev.initial = expectNumber("the initial value");
        ev.id = uint32_t(expectUnsigned("the id", 0xFFFFFFFFull));
        ev.access = std::string(expectIdentifier("the access type (DUMMY_NODE_VECTOR...)").text);
        while (!peekPunct(';')) {
            if (peekPunct(',')) {
                lex_.next();
                continue;
            }
            ev.nodes.emplace_back(expectIdentifier("a node's name or ';'").text);
        }
        lex_.next();
        db_.environmentVariables.push_back(std::move(ev));
    }

    // Goes by tokens and not by characters, so a ';' inside a quoted string does not end the
    // statement.
    void skipStatement(const Token& kw)
    {
        while (true) {
            const Token t = lex_.next();
            if (t.punct() == ';')
                break;
            // At the end of the text next() gives End again and again, so without this test the
            // loop would not stop.
            if (t.kind == TokenKind::End)
                fail(t, "expected ';' to end " + std::string(kw.text));
        }
        warn(kw.where, std::string(kw.text) + " is not used by this reader; skipped");
    }

    Lexer lex_;
    Database& db_;
    ParseState& st_;
    // Both maps lead to an index in db_.messages. This one uses the id as written, bit 31
    // included, which is how other statements name a message; byKey_ uses the id after message()
    // has worked out whether it is extended, to notice the same frame under two numbers.
    std::unordered_map<uint32_t, uint32_t> byFileId_;
    std::unordered_map<uint32_t, uint32_t> byKey_;  // id | extended << 31
};

} // namespace

// A SyntaxError passes through to the caller, and db and state then still hold what was stored up
// to the error.
void parseStatements(std::string_view text, Database& db, ParseState& state)
{
    Parser(text, db, state).run();
}

} // namespace hostcan::dbc::detail
