// The choice of the pairs a report shows, made pair by pair without knowing
// the length of the run, and the hand-written pair lists.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "CaseNames.h"
#include "PairSelection.h"

namespace {

using report::PairSelection;

// Feeds PairSelection one pair at a time from 1 upwards and checks which pairs it holds and why.
// Kept maps a pair to a mask of reason bits, so one pair can be held for several reasons, and this
// helper picks the pairs with a given bit. OfferRun checks the bookkeeping after every pair, and
// the tests then look at the end state. Where the length is known, ExpectPairs comes before the
// first Offer. The remaining tests cover reason texts and the parsing of pair lists.
std::set<int> WithReason(const PairSelection& s, unsigned reason) {
    std::set<int> pairs;
    for (const auto& e : s.Kept())
        if (e.second & reason) pairs.insert(e.first);
    return pairs;
}

// Offers pairs 1..n with the given MAE and rejection per pair and checks
// after every pair that the kept set changed exactly as Offer said.
template <typename Mae, typename Rejected>
void OfferRun(PairSelection& s, int n, Mae mae, Rejected rejected) {
    for (int p = 1; p <= n; ++p) {
        std::set<int> before;
        for (const auto& e : s.Kept()) before.insert(e.first);
        std::vector<int> dropped;
        // A result of 0 means that p was not kept; dropped receives the earlier pairs given up in
        // this step.
        const unsigned reasons = s.Offer(p, mae(p), rejected(p), &dropped);
        std::set<int> expected = before;
        for (int d : dropped) {
            // erase returns 1 only for a pair that was there, so a repeat or an unknown number
            // fails. The fatal check leaves OfferRun but not the calling test.
            ASSERT_EQ(expected.erase(d), 1u) << "pair " << d << " dropped twice or never kept";
        }
        if (reasons != 0) expected.insert(p);
        std::set<int> after;
        for (const auto& e : s.Kept()) after.insert(e.first);
        ASSERT_EQ(after, expected) << "after pair " << p;
        // One first pair, one worst, four rejected and six spaced make 12; a pair held for two
        // reasons lowers the count.
        ASSERT_LE(after.size(), 12u) << "after pair " << p;
    }
}

// Evenly spaced pairs: for every run length, the spaced pairs are all the
// multiples of one stride after the first pair, the last one within a stride
// of the end, between 3 and 6 of them once there are enough pairs.
class SpacedPairsTest : public testing::TestWithParam<int> {};

TEST_P(SpacedPairsTest, AreEveryMultipleOfOneStrideUpToTheEnd) {
    const int n = GetParam();
    PairSelection s({});
    OfferRun(
        s, n, [](int) { return 1.0; }, [](int) { return false; });
    const std::set<int> spaced = WithReason(s, report::kSpacedPair);
    const int span = n - 1;  // offsets 1 .. span
    if (span == 0) {
        EXPECT_TRUE(spaced.empty());
        return;
    }
    ASSERT_FALSE(spaced.empty());
    // The stride is read off the first spaced pair, so the test does not fix its value. For n =
    // 14, a first spaced pair of 5 means stride 4 and expects 5, 9 and 13.
    const int stride = *spaced.begin() - 1;
    std::set<int> expected;
    for (int k = stride; k <= span; k += stride) expected.insert(1 + k);
    EXPECT_EQ(spaced, expected) << "stride " << stride;
    EXPECT_LE(spaced.size(), static_cast<size_t>(PairSelection::kSpacedSlots));
    EXPECT_GE(spaced.size(), std::min<size_t>(span, 3));
}

// With six slots, length 7 is the last that fits a stride of 1 (offsets 1 to 6); length 8 forces a
// wider one.
INSTANTIATE_TEST_SUITE_P(RunLengths, SpacedPairsTest,
                         testing::Values(1, 2, 6, 7, 8, 13, 14, 100, 1000, 100000),
                         [](const testing::TestParamInfo<int>& i) {
                             return "length_" + support::NumberName(i.param);
                         });

// With the length known, the spaced pairs spread from the start to the very
// last pair, with gaps that differ by at most one.
class KnownLengthTest : public testing::TestWithParam<int> {};

TEST_P(KnownLengthTest, SpacedPairsEndAtTheLastPair) {
    const int pairs = GetParam();
    PairSelection s({});
    s.ExpectPairs(pairs);
    OfferRun(
        s, pairs, [](int) { return 1.0; }, [](int) { return false; });
    const std::set<int> spaced = WithReason(s, report::kSpacedPair);
    ASSERT_FALSE(spaced.empty());
    EXPECT_EQ(*spaced.rbegin(), pairs);
    // Pair 1 is not a spaced pair, which leaves pairs - 1 candidates for the slots.
    EXPECT_EQ(spaced.size(), std::min<size_t>(pairs - 1, PairSelection::kSpacedSlots));
    // Starting last at 1 counts the gap after the first pair too. For 29 pairs, 28 steps over six
    // slots give gaps of 4 and 5.
    int lo = pairs, hi = 0, last = 1;
    for (int p : spaced) {
        lo = std::min(lo, p - last);
        hi = std::max(hi, p - last);
        last = p;
    }
    EXPECT_LE(hi - lo, 1) << "gaps from " << lo << " to " << hi;
}

INSTANTIATE_TEST_SUITE_P(RunLengths, KnownLengthTest, testing::Values(2, 3, 7, 8, 29, 999, 100000),
                         [](const testing::TestParamInfo<int>& i) {
                             return "length_" + support::NumberName(i.param);
                         });

TEST(PairSelectionTest, KeepsFirstPairAndOnlyTheCurrentWorst) {
    PairSelection s({});
    // Rising MAE: every pair is the worst so far, and only the last stays.
    OfferRun(
        s, 50, [](int p) { return p * 1.0; }, [](int) { return false; });
    EXPECT_EQ(WithReason(s, report::kWorstMae), std::set<int>{50});
    // Pair 1 loses the worst-MAE reason to pair 2 but stays for its other reason.
    EXPECT_EQ(WithReason(s, report::kFirstPair), std::set<int>{1});
}

TEST(PairSelectionTest, NanMaeIsNeverTheWorst) {
    PairSelection s({});
    OfferRun(
        s, 5, [](int p) { return p == 3 ? NAN : 1.0 * (p % 2); }, [](int) { return false; });
    // Pairs 1 and 5 tie at 1.0, and the earlier one stays the worst; the NaN at pair 3 does not
    // replace it.
    EXPECT_EQ(WithReason(s, report::kWorstMae), std::set<int>{1});
}

TEST(PairSelectionTest, KeepsTheFirstRejectedPairsUpToTheLimit) {
    PairSelection s({});
    OfferRun(
        s, 400, [](int) { return 1.0; }, [](int p) { return p % 10 == 3; });
    // Forty pairs are rejected, from 3 to 393; later ones do not displace the first four.
    EXPECT_EQ(WithReason(s, report::kRejectedPair), (std::set<int>{3, 13, 23, 33}));
}

TEST(PairSelectionTest, RandomRunsStayWithinTwelvePairs) {
    std::mt19937 rng(11);
    for (int run = 0; run < 20; ++run) {
        std::uniform_real_distribution<double> mae(0, 10);
        std::bernoulli_distribution rejected(0.1);
        PairSelection s({});
        OfferRun(
            s, 500, [&](int) { return mae(rng); }, [&](int) { return rejected(rng); });
    }
}

TEST(PairSelectionTest, ChosenPairsAreTheOnlyOnesKept) {
    // A non-empty list turns the automatic choice off: the duplicate 2 counts once, 40 is never
    // offered, and rejected pair 5 and the rising MAE add nothing.
    PairSelection s({9, 2, 2, 40});
    OfferRun(
        s, 30, [](int p) { return p * 1.0; }, [](int p) { return p == 5; });
    std::set<int> kept;
    for (const auto& e : s.Kept()) {
        kept.insert(e.first);
        EXPECT_EQ(e.second, report::kChosenPair);
    }
    EXPECT_EQ(kept, (std::set<int>{2, 9}));
}

TEST(PairSelectionTest, ReasonsAreNamed) {
    EXPECT_EQ(report::ReasonText(report::kFirstPair | report::kRejectedPair), "first pair, rejected");
    EXPECT_EQ(report::ReasonText(report::kWorstMae), "largest MAE");
}

struct ListCase {
    const char* name;
    const char* text;
    std::vector<int> pairs;  // empty: refused
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<int> Range(int lo, int hi) {
    std::vector<int> v;
    for (int p = lo; p <= hi; ++p) v.push_back(p);
    return v;
}

class PairListTest : public testing::TestWithParam<ListCase> {};

TEST_P(PairListTest, ParsesOrRefuses) {
    const ListCase c = GetParam();
    // No valid list yields -1, so it shows that the output is left alone on refusal and replaced,
    // not appended to, on success.
    std::vector<int> pairs = {-1};
    std::string error;
    const bool ok = report::ParsePairList(c.text, &pairs, &error);
    if (c.pairs.empty()) {
        EXPECT_FALSE(ok);
        // The message must quote the whole list, not just the offending item.
        EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
        EXPECT_EQ(pairs, std::vector<int>{-1}) << "a refused list changes nothing";
    } else {
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(pairs, c.pairs);
    }
}

// 1-48 is accepted, while 1-40,50-60 asks for 40 + 11 = 51 pairs and is refused. Accepted lists
// come out sorted and without repeats.
INSTANTIATE_TEST_SUITE_P(
    Lists, PairListTest,
    testing::Values(ListCase{"One", "4", {4}}, ListCase{"Mixed", "1,5,10-12", {1, 5, 10, 11, 12}},
                    ListCase{"Unsorted", "9, 2 ,3-4", {2, 3, 4, 9}},
                    ListCase{"Duplicates", "3,3,2-4", {2, 3, 4}},
                    ListCase{"AtTheLimit", "1-48", Range(1, 48)}, ListCase{"Empty", "", {}},
                    ListCase{"Zero", "0", {}}, ListCase{"Negative", "-3", {}},
                    ListCase{"Descending", "5-2", {}}, ListCase{"TrailingComma", "1,", {}},
                    ListCase{"Word", "first", {}}, ListCase{"Sign", "+2", {}},
                    ListCase{"HugeRange", "1-2000000000", {}}, ListCase{"TooMany", "1-40,50-60", {}},
                    ListCase{"Overflow", "99999999999", {}}),
    [](const testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

}  // namespace
