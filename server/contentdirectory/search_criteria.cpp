/*
 * Reads a Search's criteria text into a tree of conditions by recursive descent, with one token of
 * lookahead. ParseSearchCriteria runs a Parser over the text: ParseOr calls ParseAnd, which calls
 * ParsePrimary, which goes back to ParseOr for a parenthesis, and they share token_, the token not
 * yet consumed. Each of them expects its first token to be read already and, when it succeeds,
 * leaves the token after its part in token_. The first failure records its message and byte
 * offset, and false then travels up to Run, which hands out either the criteria or that error.
 * Numeric values are converted during parsing, durations to milliseconds.
 */
#include "server/contentdirectory/search_criteria.h"
#include "server/net/text_codec.h"

#include <charconv>
#include <limits>

namespace kivo::contentdirectory {

// An entry here both advertises the property and lets the parser accept it, so ConditionSql in
// search_statement.cpp needs a case for it too: a property its switch does not handle finds
// nothing.
const std::vector<SearchPropertyName> kSearchProperties = {
    {"dc:title", SearchProperty::Title},
    {"dc:creator", SearchProperty::Creator},
    {"upnp:artist", SearchProperty::Artist},
    {"upnp:album", SearchProperty::Album},
    {"upnp:genre", SearchProperty::Genre},
    {"upnp:class", SearchProperty::Class},
    {"dc:date", SearchProperty::Date},
    {"res@size", SearchProperty::Size},
    {"res@duration", SearchProperty::Duration},
    {"@id", SearchProperty::Id},
    {"@parentID", SearchProperty::ParentId},
    {"@refID", SearchProperty::RefId},
    {"upnp:originalTrackNumber", SearchProperty::TrackNumber},
};

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Ends a word: blanks, parentheses, quotes and the symbolic operators.
bool EndsWord(char c) {
    // These characters end a word without a blank, so dc:title="a" splits into a word, a symbol
    // and a quoted value. Next deals with each of them before it reads a word, which is why a word
    // has at least one character and the scan always moves on.
    return IsBlank(c) || c == '(' || c == ')' || c == '"' || c == '=' || c == '!' || c == '<' ||
           c == '>';
}

struct Token {
    enum class Kind { End, Open, Close, Word, Quoted, Symbol };
    Kind Type = Kind::End;
    std::string Text;  // the word, the unescaped value, or the symbol
    size_t Position = 0;
};

// Good for one run over one text, since the position, the condition count and the error are not
// reset. It keeps only a view, so the text must outlive it.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    ParsedSearchCriteria Run() {
        ParsedSearchCriteria result;
        size_t first = 0;
        while (first < text_.size() && IsBlank(text_[first]))
            ++first;
        size_t last = text_.size();
        while (last > first && IsBlank(text_[last - 1]))
            --last;
        // The trimmed view serves only this test. Tokens are read from text_ itself, so error
        // offsets count the leading blanks.
        const std::string_view trimmed = text_.substr(first, last - first);
        if (trimmed.empty() || trimmed == "*") {
            result.Criteria = SearchCriteria{true, {}};
            return result;
        }
        SearchCriteria criteria;
        // Next loads the first token that ParseOr expects. A complete tree followed by anything
        // but the end is refused, as in dc:title = "a") where the stray parenthesis is left in
        // token_.
        if (Next() && ParseOr(criteria.Root, 0)) {
            if (token_.Type == Token::Kind::End) {
                result.Criteria = std::move(criteria);
                return result;
            }
            Fail("unexpected text after the criteria");
        }
        result.Error = error_;
        result.Position = errorPosition_;
        return result;
    }

  private:
    bool Fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
            errorPosition_ = token_.Position;
        }
        return false;
    }

    bool FailAt(size_t position, std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
            errorPosition_ = position;
        }
        return false;
    }

    // Reads the next token into token_; false on a malformed quoted value.
    bool Next() {
        while (pos_ < text_.size() && IsBlank(text_[pos_]))
            ++pos_;
        token_ = Token{};
        token_.Position = pos_;
        // The end of the text is a token of its own and no error here; the grammar functions
        // decide whether the text may stop at this point.
        if (pos_ >= text_.size())
            return true;
        const char c = text_[pos_];
        if (c == '(' || c == ')') {
            token_.Type = c == '(' ? Token::Kind::Open : Token::Kind::Close;
            ++pos_;
            return true;
        }
        if (c == '"')
            return ReadQuoted();
        if (c == '=' || c == '!' || c == '<' || c == '>') {
            token_.Type = Token::Kind::Symbol;
            token_.Text = std::string(1, c);
            ++pos_;
            // Takes the longer operator where it can, so <= is one token. A pair such as ==
            // becomes one token too, which ReadOperator then refuses.
            if (pos_ < text_.size() && text_[pos_] == '=') {
                token_.Text += '=';
                ++pos_;
            }
            if (token_.Text == "!")
                return FailAt(token_.Position, "\"!\" without \"=\"");
            return true;
        }
        token_.Type = Token::Kind::Word;
        const size_t start = pos_;
        while (pos_ < text_.size() && !EndsWord(text_[pos_]))
            ++pos_;
        token_.Text = std::string(text_.substr(start, pos_ - start));
        return true;
    }

    bool ReadQuoted() {
        token_.Type = Token::Kind::Quoted;
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"')
                return true;
            // No catalog text holds a NUL, nor may XML carry one: such a value
            // only comes from a forged request, and SQLite's text functions
            // would stop at it.
            if (c == '\0')
                return FailAt(pos_ - 1, "a quoted value holding a NUL character");
            // A backslash as the last character leaves the loop and is reported as a missing
            // closing quote. Once the escaped character is read, pos_ is past both, so pos_ - 2 is
            // the backslash.
            if (c == '\\') {
                if (pos_ >= text_.size())
                    break;
                const char escaped = text_[pos_++];
                if (escaped != '"' && escaped != '\\')
                    return FailAt(pos_ - 2, "a backslash escapes only a quote or a backslash");
                token_.Text += escaped;
                continue;
            }
            token_.Text += c;
        }
        return FailAt(token_.Position, "a quoted value without its closing quote");
    }

    // The kind is tested as well, so that a quoted "and" stays a value and is not taken for an
    // operator.
    bool IsWord(std::string_view word) const {
        return token_.Type == Token::Kind::Word && net::NetEqualsIgnoreCase(token_.Text, word);
    }

    // A single operand is passed up without a node around it, so an Or node has at least two
    // children. The text a or b and c becomes Or(a, And(b, c)), because ParseAnd takes both b and
    // c before the next "or" is looked for. The depth goes through unchanged, since only
    // parentheses add to it.
    bool ParseOr(SearchNode& node, size_t depth) {
        SearchNode first;
        if (!ParseAnd(first, depth))
            return false;
        if (!IsWord("or")) {
            node = std::move(first);
            return true;
        }
        node = SearchNode{};
        node.Type = SearchNode::Kind::Or;
        node.Children.push_back(std::move(first));
        while (IsWord("or")) {
            if (!Next())
                return false;
            SearchNode next;
            if (!ParseAnd(next, depth))
                return false;
            node.Children.push_back(std::move(next));
        }
        return true;
    }

    // Works as ParseOr does, one level down: a and b and c is one And node with three children,
    // while a and (b and c) keeps the inner And as a child.
    bool ParseAnd(SearchNode& node, size_t depth) {
        SearchNode first;
        if (!ParsePrimary(first, depth))
            return false;
        if (!IsWord("and")) {
            node = std::move(first);
            return true;
        }
        node = SearchNode{};
        node.Type = SearchNode::Kind::And;
        node.Children.push_back(std::move(first));
        while (IsWord("and")) {
            if (!Next())
                return false;
            SearchNode next;
            if (!ParsePrimary(next, depth))
                return false;
            node.Children.push_back(std::move(next));
        }
        return true;
    }

    bool ParsePrimary(SearchNode& node, size_t depth) {
        if (token_.Type == Token::Kind::Open) {
            // The outermost parenthesis is depth 1, so 32 nested ones pass and the 33rd is
            // refused. This bounds the recursion here and that of Composer::Node over the finished
            // tree.
            if (depth + 1 > kMaxSearchDepth)
                return Fail("parentheses nested too deep");
            if (!Next() || !ParseOr(node, depth + 1))
                return false;
            if (token_.Type != Token::Kind::Close)
                return Fail("\"(\" without its \")\"");
            return Next();
        }
        if (token_.Type != Token::Kind::Word || IsWord("and") || IsWord("or"))
            return Fail("a property name expected");
        // Counted over the whole text and not per parenthesis: the 65th condition is refused.
        if (++conditions_ > kMaxSearchConditions)
            return Fail("too many conditions");
        node = SearchNode{};
        node.Type = SearchNode::Kind::Condition;
        SearchCondition& condition = node.Condition;
        // Kept because token_ has moved on to the value by the time CheckValue may object to the
        // property.
        const size_t propertyPosition = token_.Position;
        bool known = false;
        for (const SearchPropertyName& entry : kSearchProperties) {
            if (net::NetEqualsIgnoreCase(token_.Text, entry.Name)) {
                condition.Property = entry.Property;
                known = true;
                break;
            }
        }
        if (!known)
            return Fail("the property \"" + token_.Text + "\" is not searched");
        if (!Next())
            return false;
        if (!ReadOperator(condition.Operator))
            return false;
        if (!Next())
            return false;
        if (condition.Operator == SearchOperator::Exists) {
            if (IsWord("true")) {
                condition.Exists = true;
            } else if (IsWord("false")) {
                condition.Exists = false;
            } else {
                return Fail("\"exists\" takes true or false");
            }
            return Next();
        }
        if (token_.Type != Token::Kind::Quoted)
            return Fail("a quoted value expected");
        // Only the text is moved out. token_.Position still marks the value for an error in
        // CheckValue, and Next replaces the token afterwards.
        condition.Value = std::move(token_.Text);
        if (!CheckValue(condition, propertyPosition))
            return false;
        return Next();
    }

    bool ReadOperator(SearchOperator& op) {
        if (token_.Type == Token::Kind::Symbol) {
            static constexpr std::pair<std::string_view, SearchOperator> kSymbols[] = {
                {"=", SearchOperator::Equal},   {"!=", SearchOperator::NotEqual},
                {"<", SearchOperator::Less},    {"<=", SearchOperator::LessEqual},
                {">", SearchOperator::Greater}, {">=", SearchOperator::GreaterEqual},
            };
            for (const auto& [symbol, value] : kSymbols) {
                if (token_.Text == symbol) {
                    op = value;
                    return true;
                }
            }
            return Fail("an operator expected");
        }
        static constexpr std::pair<std::string_view, SearchOperator> kWords[] = {
            {"contains", SearchOperator::Contains},
            {"doesNotContain", SearchOperator::DoesNotContain},
            {"derivedfrom", SearchOperator::DerivedFrom},
            {"exists", SearchOperator::Exists},
        };
        for (const auto& [word, value] : kWords) {
            if (IsWord(word)) {
                op = value;
                return true;
            }
        }
        return Fail("an operator expected");
    }

    // Refuses the operators a property does not take and the values a
    // number cannot be compared with.
    bool CheckValue(SearchCondition& condition, size_t propertyPosition) {
        const SearchOperator op = condition.Operator;
        if (op == SearchOperator::DerivedFrom && condition.Property != SearchProperty::Class)
            return FailAt(propertyPosition, "\"derivedfrom\" applies to upnp:class only");
        if (!IsNumericProperty(condition.Property))
            return true;
        if (op == SearchOperator::Contains || op == SearchOperator::DoesNotContain)
            return FailAt(propertyPosition, "a number has no text to contain anything");
        std::optional<int64_t> number;
        if (condition.Property == SearchProperty::Duration) {
            number = ParseDurationMilliseconds(condition.Value);
        } else {
            // from_chars takes a minus but no plus, so a leading plus is dropped first. The whole
            // text must be used up: "12kb" stops at the k and is refused, as is a number beyond 64
            // bits.
            std::string_view text = condition.Value;
            if (!text.empty() && text.front() == '+')
                text.remove_prefix(1);
            int64_t value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc{} && end == text.data() + text.size() && !text.empty())
                number = value;
        }
        if (!number)
            return Fail("\"" + condition.Value + "\" is not a number of this property");
        condition.Number = *number;
        return true;
    }

    std::string_view text_;
    size_t pos_ = 0;
    Token token_;
    size_t conditions_ = 0;
    std::string error_;
    size_t errorPosition_ = 0;
};

// A run of decimal digits as a number; none when empty or too large.
std::optional<int64_t> Digits(std::string_view text) {
    // Unsigned, so that from_chars takes no sign either.
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // At most 15 digits keep the value below 10^15, so from_chars cannot overflow and the
    // multiplications by 1000 in ParseDurationMilliseconds fit in 64 bits.
    if (text.empty() || text.size() > 15 || std::from_chars(text.data(), end, value).ptr != end)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

}  // namespace

std::string SearchCapabilitiesText() {
    std::string text;
    for (const SearchPropertyName& entry : kSearchProperties) {
        if (!text.empty())
            text += ',';
        text += entry.Name;
    }
    return text;
}

// Decides which half of a condition counts: for these properties CheckValue fills Number and the
// SQL binds it, for the others Value is compared as text.
bool IsNumericProperty(SearchProperty property) {
    return property == SearchProperty::Size || property == SearchProperty::Duration ||
           property == SearchProperty::TrackNumber;
}

// The colons tell the forms apart: "90" has none and gives 90000, "1:02" has only one and is
// refused, and "1:02:03.5" gives (62 * 60 + 3) * 1000 + 500 = 3723500.
std::optional<int64_t> ParseDurationMilliseconds(std::string_view text) {
    const size_t firstColon = text.find(':');
    if (firstColon == std::string_view::npos) {
        const std::optional<int64_t> seconds = Digits(text);
        if (!seconds)
            return std::nullopt;
        return *seconds * 1000;
    }
    const size_t secondColon = text.find(':', firstColon + 1);
    if (secondColon == std::string_view::npos)
        return std::nullopt;
    const size_t dot = text.find('.', secondColon + 1);
    const std::optional<int64_t> hours = Digits(text.substr(0, firstColon));
    const std::string_view minutesText = text.substr(firstColon + 1, secondColon - firstColon - 1);
    const std::string_view secondsText =
        text.substr(secondColon + 1,
                    dot == std::string_view::npos ? std::string_view::npos : dot - secondColon - 1);
    const std::optional<int64_t> minutes = Digits(minutesText);
    const std::optional<int64_t> seconds = Digits(secondsText);
    // Minutes and seconds take exactly two digits up to 59. Hours may have more digits but stop at
    // a billion, which keeps the product below near 3.6 * 10^15.
    if (!hours || !minutes || !seconds || minutesText.size() != 2 || secondsText.size() != 2 ||
        *minutes > 59 || *seconds > 59 || *hours > 1'000'000'000)
        return std::nullopt;
    int64_t milliseconds = ((*hours * 60 + *minutes) * 60 + *seconds) * 1000;
    if (dot == std::string_view::npos)
        return milliseconds;
    const std::string_view fraction = text.substr(dot + 1);
    if (const size_t slash = fraction.find('/'); slash != std::string_view::npos) {
        const std::optional<int64_t> numerator = Digits(fraction.substr(0, slash));
        const std::optional<int64_t> denominator = Digits(fraction.substr(slash + 1));
        // The fraction must stay below one second: .1/4 adds 250 and .4/4 is refused. A zero
        // denominator is caught before the division.
        if (!numerator || !denominator || *denominator == 0 || *numerator >= *denominator)
            return std::nullopt;
        return milliseconds + *numerator * 1000 / *denominator;
    }
    if (fraction.empty())
        return std::nullopt;
    for (char c : fraction) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Milliseconds are as fine as the comparison goes.
    int64_t thousandths = 0;
    // Missing digits count as zero and further ones are cut off without rounding: .5 gives 500 and
    // .1239 gives 123.
    for (size_t i = 0; i < 3; ++i)
        thousandths = thousandths * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return milliseconds + thousandths;
}

ParsedSearchCriteria ParseSearchCriteria(std::string_view text) {
    return Parser(text).Run();
}

}  // namespace kivo::contentdirectory
