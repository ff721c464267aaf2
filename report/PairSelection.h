// Which pairs of a run get image strips in the report, decided pair by pair
// without knowing how many pairs the run will have: the caller keeps images
// only of the pairs that are kept at the moment, so memory stays bounded by
// the number of slots whatever the length of the run.
#ifndef GMC_REPORT_PAIRSELECTION_H
#define GMC_REPORT_PAIRSELECTION_H

#include <map>
#include <string>
#include <vector>

namespace report {

// Why a pair is shown (bits; a pair can have several).
enum SelectionReason : unsigned {
    kFirstPair = 1,
    kWorstMae = 2,
    kRejectedPair = 4,
    kSpacedPair = 8,
    kChosenPair = 16,
};
// "first, worst MAE" etc. for the page.
std::string ReasonText(unsigned reasons);

class PairSelection {
  public:
    // Automatic slots: the first pair, the pair of the largest MAE so far,
    // the first kMaxRejected rejected pairs and up to kSpacedSlots pairs evenly
    // spaced over the pairs seen so far (over the whole run when its length
    // is known); at most 12 pairs in all.
    static constexpr int kMaxRejected = 4;
    static constexpr int kSpacedSlots = 6;
    // Pairs given by hand; empty for the automatic choice.
    explicit PairSelection(std::vector<int> chosen);

    // When the run says how many pairs it will have (pairs 1 .. count), the
    // spaced pairs are fixed in advance: kSpacedSlots of them from the first
    // pair to the last, evenly. Call before the first Offer.
    void ExpectPairs(long long count);

    // Offers the next pair (pairs come in increasing order). Returns the
    // reasons it is kept for, 0 if it is not; pairs that lost their last
    // reason with it are appended to *dropped.
    unsigned Offer(int pair, double mae, bool rejected, std::vector<int>* dropped);

    // The pairs kept now, with their reasons.
    const std::map<int, unsigned>& Kept() const { return kept; }
    bool Manual() const { return !chosen.empty(); }
    const std::vector<int>& Chosen() const { return chosen; }

  private:
    std::vector<int> chosen;  // sorted, unique
    std::map<int, unsigned> kept;
    bool seenAny = false;
    int firstPair = 0;
    bool haveWorst = false;
    int worstPair = 0;
    double worstMae = 0;
    int rejectedKept = 0;
    long long stride = 1;                  // spaced pairs are firstPair + k * stride, k >= 1
    std::vector<long long> spacedTargets;  // fixed spaced pairs when the count is known
    int spacedCount = 0;

    void Drop(int pair, unsigned reason, std::vector<int>* dropped);
};

// Most pairs a hand-made list may name: each shown pair costs three images.
constexpr int kMaxChosenPairs = 48;

// Parses "1,5,10-12" (pairs >= 1, ranges ascending, spaces allowed around
// items) into sorted unique pair numbers; false with *error for anything
// else, for an empty list and for more than kMaxChosenPairs pairs.
bool ParsePairList(const std::string& text, std::vector<int>* pairs, std::string* error);

}  // namespace report

#endif
