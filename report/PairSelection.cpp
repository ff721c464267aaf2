/*
 * Keeps a running choice of pairs in `kept`, a map from pair number to reason bits, and parses
 * hand-made pair lists. Offer adds a pair under the reasons that apply, while Drop takes single
 * reasons away from earlier pairs and reports those that have none left, so the caller can free
 * their images. A list given by hand switches the automatic slots off. ExpectPairs has to come
 * before the first Offer, since it replaces the growing stride with fixed targets.
 */
#include "PairSelection.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace report {

std::string ReasonText(unsigned reasons) {
    static const struct {
        unsigned bit;
        const char* text;
    } kNames[] = {{kFirstPair, "first pair"},
                  {kWorstMae, "largest MAE"},
                  {kRejectedPair, "rejected"},
                  {kSpacedPair, "evenly spaced"},
                  {kChosenPair, "chosen"}};
    std::string s;
    for (const auto& n : kNames) {
        if ((reasons & n.bit) == 0) continue;
        if (!s.empty()) s += ", ";
        s += n.text;
    }
    return s;
}

PairSelection::PairSelection(std::vector<int> pairs) : chosen(std::move(pairs)) {
    // Offer looks pairs up by binary search, so the list must stay sorted.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
}

// Takes one reason away. A pair with bits 10 (largest MAE and evenly spaced) that loses 2 keeps 8
// and stays; it is reported only when nothing is left.
void PairSelection::Drop(int pair, unsigned reason, std::vector<int>* dropped) {
    auto it = kept.find(pair);
    if (it == kept.end()) return;
    it->second &= ~reason;
    if (it->second == 0) {
        kept.erase(it);
        dropped->push_back(pair);
    }
}

void PairSelection::ExpectPairs(long long count) {
    spacedTargets.clear();
    // Without targets Offer falls back to the stride.
    if (count < 2) return;
    // Pairs 1 + round(k (count - 1) / slots), k = 1 .. slots: the last is the last pair.
    for (int k = 1; k <= kSpacedSlots; ++k) {
        // Adding kSpacedSlots before the division rounds halves up. 13 pairs give 3, 5, 7, 9, 11,
        // 13; 3 pairs give repeated values, of which 2 and 3 remain.
        const long long target = 1 + (2 * k * (count - 1) + kSpacedSlots) / (2 * kSpacedSlots);
        // Pair 1 has a slot of its own.
        if (target > 1 && (spacedTargets.empty() || target > spacedTargets.back()))
            spacedTargets.push_back(target);
    }
}

unsigned PairSelection::Offer(int pair, double mae, bool rejected, std::vector<int>* dropped) {
    unsigned reasons = 0;
    if (Manual()) {
        if (std::binary_search(chosen.begin(), chosen.end(), pair)) reasons = kChosenPair;
    } else {
        if (!seenAny) {
            seenAny = true;
            firstPair = pair;
            reasons |= kFirstPair;
        }
        // A NaN MAE (no pixel measured) is never the worst.
        if (std::isfinite(mae) && (!haveWorst || mae > worstMae)) {
            // The former worst pair may stay for another reason. An equal MAE does not replace it.
            if (haveWorst) Drop(worstPair, kWorstMae, dropped);
            haveWorst = true;
            worstPair = pair;
            worstMae = mae;
            reasons |= kWorstMae;
        }
        // First come, first kept: this count never goes down.
        if (rejected && rejectedKept < kMaxRejected) {
            ++rejectedKept;
            reasons |= kRejectedPair;
        }
        const long long offset = static_cast<long long>(pair) - firstPair;
        if (!spacedTargets.empty()) {
            if (std::binary_search(spacedTargets.begin(), spacedTargets.end(), static_cast<long long>(pair)))
                reasons |= kSpacedPair;
        } else if (offset >= 1 && offset % stride == 0) {
            reasons |= kSpacedPair;
            ++spacedCount;
            // Too many: keep every second one, which stays evenly spaced.
            while (spacedCount > kSpacedSlots) {
                // With first pair 1, pairs 2 to 7 fill the six slots. Pair 8 is the seventh, so
                // the stride becomes 2: pairs 3, 5 and 7 stay, and 2, 4, 6 and 8 lose the reason.
                stride *= 2;
                spacedCount = 0;
                std::vector<int> spaced;
                // Collected first, because Drop erases from `kept` and would break this iteration.
                for (const auto& entry : kept)
                    if (entry.second & kSpacedPair) spaced.push_back(entry.first);
                if (reasons & kSpacedPair) spaced.push_back(pair);
                for (int p : spaced) {
                    if ((static_cast<long long>(p) - firstPair) % stride == 0) {
                        ++spacedCount;
                    } else if (p == pair) {
                        // The offered pair is not in `kept` yet, so its bit is cleared here and
                        // not by Drop.
                        reasons &= ~kSpacedPair;
                    } else {
                        Drop(p, kSpacedPair, dropped);
                    }
                }
            }
        }
    }
    if (reasons != 0) kept[pair] |= reasons;
    return reasons;
}

bool ParsePairList(const std::string& text, std::vector<int>* pairs, std::string* error) {
    std::vector<int> out;
    auto fail = [&](const std::string& why) {
        *error = "pair list '" + text + "': " + why;
        return false;
    };
    auto number = [](const std::string& s, long* v) {
        size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
        if (b == std::string::npos) return false;
        const std::string t = s.substr(b, e - b + 1);
        // Digits only: strtol alone would also take signs and leading white space.
        if (t.find_first_not_of("0123456789") != std::string::npos) return false;
        errno = 0;
        char* end = nullptr;
        *v = std::strtol(t.c_str(), &end, 10);
        return errno == 0 && *end == '\0' && *v >= 1 && *v <= INT_MAX;
    };
    size_t start = 0;
    // With `<=` an empty text or a trailing comma still yields an empty item, which is refused.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        const size_t dash = item.find('-');
        long lo = 0, hi = 0;
        if (dash == std::string::npos) {
            if (!number(item, &lo)) return fail("'" + item + "' is not a pair number (1 or more)");
            hi = lo;
        } else if (!number(item.substr(0, dash), &lo) || !number(item.substr(dash + 1), &hi) || lo > hi) {
            return fail("'" + item + "' is not a range A-B of pair numbers with A <= B");
        }
        // Checked before expanding, so a huge range costs no memory. 1-48 passes, 1-49 fails.
        if (hi - lo >= kMaxChosenPairs)
            return fail("more than " + std::to_string(kMaxChosenPairs) + " pairs");
        for (long p = lo; p <= hi; ++p) out.push_back(static_cast<int>(p));
        // Merged after each item, so the limit counts distinct pairs: "1-48,1-48" is accepted.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        if (out.size() > static_cast<size_t>(kMaxChosenPairs))
            return fail("more than " + std::to_string(kMaxChosenPairs) + " pairs");
        start = comma + 1;
    }
    *pairs = out;
    return true;
}

}  // namespace report
