// The SearchCriteria grammar: what each accepted text becomes (written back
// as a small prefix form), and the texts that are refused with the reason
// they are refused for.

#include "server/contentdirectory/search_criteria.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/contentdirectory/case_label.h"
#include "tests/support/param_name.h"

namespace kivo::contentdirectory {
namespace {

// Scans kSearchProperties and returns the spelling held there, not the one in the criteria. That
// is why the case-insensitive inputs DC:Title and @parentid are expected back as dc:title and
// @parentID.
std::string NameOf(SearchProperty property) {
    for (const SearchPropertyName& entry : kSearchProperties) {
        if (entry.Property == property)
            return std::string(entry.Name);
    }
    // Reached only by a property with no table entry. None of the expected texts holds a question
    // mark, so such a tree fails its comparison.
    return "?";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when an operator is added. The return after it covers values that match no case.
std::string NameOf(SearchOperator op) {
    switch (op) {
        case SearchOperator::Equal:
            return "=";
        case SearchOperator::NotEqual:
            return "!=";
        case SearchOperator::Less:
            return "<";
        case SearchOperator::LessEqual:
            return "<=";
        case SearchOperator::Greater:
            return ">";
        case SearchOperator::GreaterEqual:
            return ">=";
        case SearchOperator::Contains:
            return "contains";
        case SearchOperator::DoesNotContain:
            return "doesNotContain";
        case SearchOperator::DerivedFrom:
            return "derivedfrom";
        case SearchOperator::Exists:
            return "exists";
    }
    return "?";
}

// (and A B), (or A B), [property op value]; numbers as #N.
std::string Written(const SearchNode& node) {
    if (node.Type == SearchNode::Kind::Condition) {
        const SearchCondition& c = node.Condition;
        std::string text = "[" + NameOf(c.Property) + " " + NameOf(c.Operator) + " ";
        // Exists has to be tested before the numeric check. For res@size exists true the property
        // is numeric, but the operand is the flag, and the other order would print c.Number
        // instead.
        if (c.Operator == SearchOperator::Exists)
            text += c.Exists ? "true" : "false";
        else if (IsNumericProperty(c.Property))
            text += "#" + std::to_string(c.Number);
        else
            text += "'" + c.Value + "'";
        return text + "]";
    }
    // Any kind other than Condition and And is written as "or", so a new node kind needs its own
    // branch here.
    std::string text = node.Type == SearchNode::Kind::And ? "(and" : "(or";
    for (const SearchNode& child : node.Children)
        text += " " + Written(child);
    return text + ")";
}

struct Accepted {
    std::string Criteria;
    std::string Expected;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter, so it has to
// stay in the same namespace as Accepted.
[[maybe_unused]] void PrintTo(const Accepted& c, std::ostream* os) {
    *os << CaseLabel(c.Criteria);
}

class AcceptedCriteria : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedCriteria, ParseToTheExpectedTree) {
    const ParsedSearchCriteria parsed = ParseSearchCriteria(GetParam().Criteria);
    // A fatal assertion, because the next line dereferences parsed.Criteria. On failure the
    // message carries the parser's own error and position.
    ASSERT_TRUE(parsed.Criteria) << parsed.Error << " at " << parsed.Position;
    // Criteria that match everything, from "*" as well as from empty or blank text, are recognised
    // by the flag alone, and Root is not looked at.
    const std::string written = parsed.Criteria->Everything ? "*" : Written(parsed.Criteria->Root);
    EXPECT_EQ(written, GetParam().Expected);
}

// Raw literals hand their backslashes to the parser, while the expected texts are ordinary
// literals: the a\\b input has two backslashes and its expected value one. Durations become
// milliseconds: 0:04:05 is 4 * 60 + 5 = 245 seconds, so 245000, and a bare 245 gives the same. A
// fraction may be decimal or a quotient, so 01.25/100 is 1 + 25/100 seconds, or 1250. Hours may
// exceed two digits. @parentID is text even when its value is a digit, hence '5' and not #5.
INSTANTIATE_TEST_SUITE_P(
    Grammar, AcceptedCriteria,
    testing::Values(
        Accepted{"*", "*"}, Accepted{"  *\t", "*"}, Accepted{"", "*"}, Accepted{" \r\n ", "*"},
        Accepted{R"(dc:title = "x")", "[dc:title = 'x']"},
        Accepted{R"(dc:title="x")", "[dc:title = 'x']"},
        Accepted{R"(dc:title!="x")", "[dc:title != 'x']"},
        Accepted{R"(dc:title<"x")", "[dc:title < 'x']"},
        Accepted{R"(dc:title <= "x")", "[dc:title <= 'x']"},
        Accepted{R"(dc:title>"x")", "[dc:title > 'x']"},
        Accepted{R"(dc:title >= "x")", "[dc:title >= 'x']"},
        Accepted{R"(dc:title contains "Love")", "[dc:title contains 'Love']"},
        Accepted{R"(dc:title contains"x")", "[dc:title contains 'x']"},
        Accepted{R"(dc:creator doesNotContain "x")", "[dc:creator doesNotContain 'x']"},
        Accepted{R"(upnp:class derivedfrom "object.item.audioItem")",
                 "[upnp:class derivedfrom 'object.item.audioItem']"},
        Accepted{R"(@refID exists false)", "[@refID exists false]"},
        Accepted{R"(upnp:genre exists TRUE)", "[upnp:genre exists true]"},
        // Words and property names without regard to case.
        Accepted{R"(DC:Title CONTAINS "x" AND upnp:ARTIST = "y")",
                 "(and [dc:title contains 'x'] [upnp:artist = 'y'])"},
        Accepted{R"(@parentid = "5")", "[@parentID = '5']"},
        // Escapes: the quote and the backslash only; other bytes as they are.
        Accepted{R"(dc:title = "say \"hi\"")", "[dc:title = 'say \"hi\"']"},
        Accepted{R"(dc:title = "a\\b")", "[dc:title = 'a\\b']"},
        Accepted{R"(dc:title = "")", "[dc:title = '']"},
        Accepted{R"(dc:title = "(and) or \"x\" = *")", "[dc:title = '(and) or \"x\" = *']"},
        Accepted{"dc:title = \"Caf\xC3\xA9\"", "[dc:title = 'Caf\xC3\xA9']"},
        // "and" binds tighter than "or"; parentheses group.
        Accepted{R"(dc:title = "a" or dc:title = "b" and dc:creator = "c")",
                 "(or [dc:title = 'a'] (and [dc:title = 'b'] [dc:creator = 'c']))"},
        Accepted{R"((dc:title = "a" or dc:title = "b") and dc:creator = "c")",
                 "(and (or [dc:title = 'a'] [dc:title = 'b']) [dc:creator = 'c'])"},
        Accepted{R"(dc:title = "a" and dc:title = "b" and dc:title = "c")",
                 "(and [dc:title = 'a'] [dc:title = 'b'] [dc:title = 'c'])"},
        Accepted{R"(((dc:title = "a")))", "[dc:title = 'a']"},
        Accepted{"(\tdc:title\n=\r\"a\"\v)\fand\tupnp:album exists true",
                 "(and [dc:title = 'a'] [upnp:album exists true])"},
        // A typical player's criteria.
        Accepted{R"(upnp:class derivedfrom "object.item.audioItem" and @refID exists false)",
                 "(and [upnp:class derivedfrom 'object.item.audioItem'] [@refID exists false])"},
        // Numbers.
        Accepted{R"(res@size >= "1048576")", "[res@size >= #1048576]"},
        Accepted{R"(res@size > "+5")", "[res@size > #5]"},
        Accepted{R"(res@size > "-1")", "[res@size > #-1]"},
        Accepted{R"(res@duration < "0:04:05")", "[res@duration < #245000]"},
        Accepted{R"(res@duration = "100:00:00")", "[res@duration = #360000000]"},
        Accepted{R"(res@duration = "00:00:01.5")", "[res@duration = #1500]"},
        Accepted{R"(res@duration = "00:00:01.25/100")", "[res@duration = #1250]"},
        Accepted{R"(res@duration = "245")", "[res@duration = #245000]"},
        Accepted{R"(upnp:originalTrackNumber = "7")", "[upnp:originalTrackNumber = #7]"},
        Accepted{R"(res@size exists true)", "[res@size exists true]"}),
    kivo::test::PrintedName());

struct Refused {
    std::string Criteria;
    std::string Reason;  // a part of the error text
};

[[maybe_unused]] void PrintTo(const Refused& c, std::ostream* os) {
    *os << CaseLabel(c.Criteria);
}

class RefusedCriteria : public testing::TestWithParam<Refused> {};

// Only a part of the error is compared, so the wording around it may change without touching the
// table.
TEST_P(RefusedCriteria, AreRefusedWithTheirReason) {
    const ParsedSearchCriteria parsed = ParseSearchCriteria(GetParam().Criteria);
    ASSERT_FALSE(parsed.Criteria);
    EXPECT_NE(parsed.Error.find(GetParam().Reason), std::string::npos) << parsed.Error;
    // The position may equal the length, since an error can lie at the very end of the text, as
    // when dc:title stops before its operator.
    EXPECT_LE(parsed.Position, GetParam().Criteria.size());
}

// The NUL case passes its length, 24, because a string built from the bare literal would stop at
// the NUL. In the raw literals \n is a backslash and a letter, an escape the grammar does not
// take. A leading * followed by more text is refused as a property that is not searched. Minutes
// stop below 60, so 0:60:00 fails although 100:00:00 is accepted above, and an empty fraction or a
// zero divisor is no number either.
INSTANTIATE_TEST_SUITE_P(
    Grammar, RefusedCriteria,
    testing::Values(Refused{R"(dc:title)", "operator expected"},
                    Refused{R"(dc:title =)", "quoted value expected"},
                    Refused{R"(dc:title = x)", "quoted value expected"},
                    Refused{R"(dc:title = "x)", "closing quote"},
                    Refused{R"(dc:title = "x\)", "closing quote"},
                    Refused{R"(dc:title = "a\nb")", "backslash"},
                    Refused{std::string("dc:title contains \"\0\nve\"", 24), "NUL"},
                    Refused{R"(dc:title == "x")", "operator expected"},
                    Refused{R"(dc:title ! "x")", "without \"=\""},
                    Refused{R"(dc:title like "x")", "operator expected"},
                    Refused{R"(dc:title exists "true")", "true or false"},
                    Refused{R"(dc:title exists yes)", "true or false"},
                    Refused{R"(dc:title = "a" and)", "property name expected"},
                    Refused{R"(dc:title = "a" dc:title = "b")", "after the criteria"},
                    Refused{R"(and dc:title = "a")", "property name expected"},
                    Refused{R"((dc:title = "a")", "without its"},
                    Refused{R"(dc:title = "a"))", "after the criteria"},
                    Refused{R"(())", "property name expected"},
                    Refused{R"(* and dc:title = "a")", "not searched"},
                    Refused{R"(upnp:author = "x")", "not searched"},
                    Refused{R"("dc:title" = "x")", "property name expected"},
                    Refused{R"(dc:title derivedfrom "object")", "upnp:class only"},
                    Refused{R"(res@size contains "1")", "no text"},
                    Refused{R"(res@size > "big")", "not a number"},
                    Refused{R"(res@size > "")", "not a number"},
                    Refused{R"(res@size > "1.5")", "not a number"},
                    Refused{R"(res@duration > "4:5")", "not a number"},
                    Refused{R"(res@duration > "0:60:00")", "not a number"},
                    Refused{R"(res@duration > "0:01:00.")", "not a number"},
                    Refused{R"(res@duration > "0:01:00.1/0")", "not a number"},
                    Refused{R"(upnp:originalTrackNumber = "one")", "not a number"}),
    kivo::test::PrintedName());

TEST(SearchCriteriaLimits, NestingAndConditionCountAreBounded) {
    std::string deep = R"(dc:title = "x")";
    // Parentheses count towards the depth even though they leave no node in the tree. Exactly
    // kMaxSearchDepth pairs must pass, and one more pair must fail.
    for (size_t i = 0; i < kMaxSearchDepth; ++i)
        deep = "(" + deep + ")";
    EXPECT_TRUE(ParseSearchCriteria(deep).Criteria);
    EXPECT_FALSE(ParseSearchCriteria("(" + deep + ")").Criteria);

    std::string many = R"(dc:title = "0")";
    // Starts at 1 because the text already holds one condition, so the loop ends with exactly
    // kMaxSearchConditions. They are joined without parentheses, which keeps the depth limit out
    // of this check.
    for (size_t i = 1; i < kMaxSearchConditions; ++i)
        many += R"( or dc:title = ")" + std::to_string(i) + "\"";
    EXPECT_TRUE(ParseSearchCriteria(many).Criteria);
    EXPECT_FALSE(ParseSearchCriteria(many + R"( or dc:title = "x")").Criteria);
}

TEST(SearchCapabilities, ListEveryPropertyTheGrammarTakesAndNothingElse) {
    const std::string caps = SearchCapabilitiesText();
    // The literal fixes spelling and order, so adding a property to the capabilities means editing
    // it here too.
    EXPECT_EQ(caps,
              "dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:class,dc:date,res@size,"
              "res@duration,@id,@parentID,@refID,upnp:originalTrackNumber");
    size_t begin = 0;
    // The last name has no comma after it: find returns npos, min turns that into the text's size,
    // and begin then becomes size + 1, which ends the loop. The <= also lets an empty name after a
    // trailing comma be tried instead of skipped.
    while (begin <= caps.size()) {
        const size_t comma = std::min(caps.find(',', begin), caps.size());
        const std::string name = caps.substr(begin, comma - begin);
        // The exists operator suits this check because it takes text and numeric properties alike,
        // so no value of the right type has to be made up for each name.
        const std::string criteria = name + " exists true";
        EXPECT_TRUE(ParseSearchCriteria(criteria).Criteria) << name;
        begin = comma + 1;
    }
}

}  // namespace
}  // namespace kivo::contentdirectory
