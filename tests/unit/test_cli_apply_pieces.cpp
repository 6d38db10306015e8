// The pieces of kvst-cli --apply that need no device: selectors as they parse and normalise,
// wanted values laid over each other channel by channel, and the comparison of a value read
// with the wanted one (decimal numbers in the unit's own steps).
#include <gtest/gtest.h>

#include "cli/operations/apply_document.h"
#include "cli/operations/apply_plan.h"
#include "hlapi/kvdm/register_helper.h"

using hlapi::Value;
using namespace kvst::cli;

namespace {

Wanted single(const char* mnemonic, Value value) {
    Wanted w;
    w.reg = hlapi::RegisterHelper::registerLookup(mnemonic);
    w.single = std::move(value);
    return w;
}

Wanted channels(const char* mnemonic, std::map<unsigned, Value> named) {
    Wanted w;
    w.reg = hlapi::RegisterHelper::registerLookup(mnemonic);
    w.channels = std::move(named);
    return w;
}

}  // namespace

TEST(ApplySelectors, ParseAndNormalise) {
    struct Case {
        std::string text;
        std::optional<SelectorKind> kind;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"*", SelectorKind::All, ""},
        {"type:mpdu_g3", SelectorKind::Type, "mpdu_g3"},
        {"type:MPDU", std::nullopt, ""},
        {"serial:SN 0001", SelectorKind::Serial, "SN 0001"},
        {"hwid:01-2-0003", SelectorKind::HardwareId, "1-2-3"},
        {"hwid:1-2-65536", std::nullopt, ""},
        {"10.1.2.3#02", SelectorKind::Uid, "10.1.2.3#2"},
        {"::1#4", SelectorKind::Uid, "::1#4"},
        {"10.1.2.3", std::nullopt, ""},
        {"10.1.2.*#1", std::nullopt, ""},
        {"rack-a", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::string fault;
        const auto s = parseSelector(c.text, &fault);
        ASSERT_EQ(s.has_value(), c.kind.has_value()) << c.text << ": " << fault;
        if (!s) {
            EXPECT_FALSE(fault.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(s->kind, *c.kind) << c.text;
        EXPECT_EQ(s->key, c.key) << c.text;
    }
    EXPECT_GT(specificity(SelectorKind::Serial), specificity(SelectorKind::Type));
    EXPECT_EQ(specificity(SelectorKind::Uid), specificity(SelectorKind::HardwareId));
    EXPECT_GT(specificity(SelectorKind::Type), specificity(SelectorKind::All));
}

// Channels of the more specific value replace those of the other, the rest stay; the same
// element twice is no conflict, two different ones are.
TEST(ApplyWanted, OverlayAndConflictWorkChannelByChannel) {
    Wanted base = channels("stolnm", {{1, "a"}, {2, "b"}});
    const Wanted over = channels("stolnm", {{2, "B"}, {3, "c"}});
    EXPECT_EQ(conflictBetween(base, over), std::optional<std::string>(" on channel 2"));
    EXPECT_FALSE(conflictBetween(base, channels("stolnm", {{2, "b"}, {9, "x"}})));
    overlay(base, over);
    EXPECT_EQ(base.channels, (std::map<unsigned, Value>{{1, "a"}, {2, "B"}, {3, "c"}}));

    Value current = Value::array();
    for (int i = 0; i < 54; ++i) current.push_back("old");
    const auto whole = wholeValue(base, current);
    ASSERT_TRUE(whole);
    EXPECT_EQ((*whole)[1], "B");
    EXPECT_EQ((*whole)[3], "old");
    EXPECT_FALSE(wholeValue(base, Value())) << "unnamed channels need the current value";

    EXPECT_TRUE(conflictBetween(single("stdvnm", "x"), single("stdvnm", "y")));
    EXPECT_FALSE(conflictBetween(single("stdvnm", "x"), single("stdvnm", "x")));
    Wanted flagged = single("rsalrt", 1);
    flagged.writeOnly = true;
    EXPECT_TRUE(conflictBetween(single("rsalrt", 1), flagged));
}

TEST(ApplyComparison, ValuesReadAgainstWantedOnes) {
    struct Case {
        Wanted wanted;
        Value current;
        bool holds;
    };
    Value outlets = Value::array();
    for (int i = 0; i < 54; ++i) outlets.push_back("o" + std::to_string(i + 1));
    const std::vector<Case> cases = {
        {single("stdvnm", "Rack"), "Rack", true},
        {single("stdvnm", "Rack"), "rack", false},
        {single("stdvnm", "Rack"), nullptr, false},
        {single("stpkdr", 5), 5, true},
        {single("stpkdr", 5), 6, false},
        // Hundredths up to 327.67, tenths above: what the unit can hold is what it is compared in.
        {single("stnmcm", 1.234), 1.23, true},
        {single("stnmcm", 1.5), 1.49, false},
        {single("stnmcm", 400.04), 400.0, true},
        {single("stnmcm", 400.2), 400.0, false},
        {channels("stolnm", {{3, "o3"}}), outlets, true},
        {channels("stolnm", {{3, "x"}}), outlets, false},
        {channels("stolnm", {{3, "o3"}}), Value::array({"o1"}), false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Wanted& w = cases[i].wanted;
        EXPECT_EQ(holdsWanted(w, cases[i].current), cases[i].holds) << "case " << i;
    }
}
