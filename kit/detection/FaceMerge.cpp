// The merge of the face detector's detections into one finding per face.
#include "kit/detection/FaceDetector.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace KestruneKit::FaceDetector {

namespace {

// Tested before either way of linking, so even a box cut by its window needs 65% of the smaller
// area shared.
constexpr double minimumContainment = 0.65;
// Two boxes of equal area must share two thirds of it to reach this: with areas of 1, 0.667 / (2 -
// 0.667) is 0.5.
constexpr double minimumOverlapRatio = 0.5;
constexpr double nestedAreaShare = 0.8;
// A share of the window's side, not of the image's: a window 0.5 wide gives a margin of 0.02 in
// image coordinates.
constexpr double innerSideMargin = 0.04;
constexpr double borderTolerance = 0.000001;

double area(const QRectF& box)
{
    return box.width() * box.height();
}

// Equal sides count as inside, so two identical boxes are nested; the area share in link then
// keeps them from being treated as a small box in a large one.
bool containsWithSharedSides(const QRectF& outer, const QRectF& inner)
{
    return outer.left() <= inner.left() && inner.right() <= outer.right() && outer.top() <= inner.top()
        && inner.bottom() <= outer.bottom();
}

// The detection lies along a side of its window that is not on the image's border: the window
// may have cut the face in half there. (top() is the lower edge: boxes have their origin at the
// bottom left.)
bool alongInnerSide(const QRectF& box, const QRectF& window)
{
    const double mx = innerSideMargin * window.width();
    const double my = innerSideMargin * window.height();
    return (std::abs(box.left() - window.left()) <= mx && window.left() > borderTolerance)
        || (std::abs(window.right() - box.right()) <= mx && window.right() < 1 - borderTolerance)
        || (std::abs(box.top() - window.top()) <= my && window.top() > borderTolerance)
        || (std::abs(window.bottom() - box.bottom()) <= my && window.bottom() < 1 - borderTolerance);
}

// Gives an edge when two detections may show one face, else nothing. It judges the pair alone;
// merge decides whether their groups can still be joined.
std::optional<Edge> link(const std::vector<TileObservation>& observations, int a, int b)
{
    const TileObservation& first = observations[std::size_t(a)];
    const TileObservation& second = observations[std::size_t(b)];
    if (first.tileIndex == second.tileIndex) {
        return std::nullopt;
    }
    const QRectF overlap = first.boundingBox.intersected(second.boundingBox);
    // Boxes that only touch have an overlap of zero width or height and are not linked.
    if (!(overlap.width() > 0 && overlap.height() > 0)) {
        return std::nullopt;
    }
    const double areaA = area(first.boundingBox);
    const double areaB = area(second.boundingBox);
    const double smallerArea = std::min(areaA, areaB);
    if (!(smallerArea > 0)) {
        return std::nullopt;
    }
    const double shared = area(overlap);
    const double containment = shared / smallerArea;
    if (containment < minimumContainment) {
        return std::nullopt;
    }
    const double unionArea = areaA + areaB - shared;
    const double overlapRatio = unionArea > 0 ? shared / unionArea : 0;
    const TileObservation& larger = areaB >= areaA ? second : first;
    // With equal areas the detection at b counts as the larger, so the window of a is the one
    // checked for a cut.
    const TileObservation& smaller = areaB >= areaA ? first : second;
    const bool nested = containsWithSharedSides(larger.boundingBox, smaller.boundingBox);
    const bool smallNested = nested && area(smaller.boundingBox) < nestedAreaShare * area(larger.boundingBox);
    // A nested box with 0.7 of the larger area has an overlap ratio of 0.7, yet is refused as a
    // separate face unless an inner side of its window may have cut it.
    if ((overlapRatio >= minimumOverlapRatio && !smallNested) || alongInnerSide(smaller.boundingBox, smaller.sourceRegion)) {
        return Edge{a, b, containment, overlapRatio};
    }
    return std::nullopt;
}

} // namespace

// Links pairs in a left-to-right sweep, joins groups from the strongest link down, then folds each
// group into one finding. Empty input gives an empty result.
std::vector<Finding> merge(const std::vector<TileObservation>& observations)
{
    const int count = int(observations.size());
    std::vector<int> sweep(std::size_t(count), 0);
    std::iota(sweep.begin(), sweep.end(), 0);
    std::ranges::stable_sort(sweep, {}, [&](int i) { return observations[std::size_t(i)].boundingBox.left(); });

    std::vector<Edge> edges;
    for (std::size_t p = 0; p < sweep.size(); ++p) {
        const double right = observations[std::size_t(sweep[p])].boundingBox.right();
        for (std::size_t q = p + 1; q < sweep.size(); ++q) {
            // Later boxes start at least as far right, so none of them can overlap this one
            // either.
            if (observations[std::size_t(sweep[q])].boundingBox.left() > right) {
                break;
            }
            if (auto edge = link(observations, sweep[p], sweep[q])) {
                edges.push_back(*edge);
            }
        }
    }
    // The order decides the result: once a weaker link has put a pass into a group, a stronger one
    // to the same pass would be refused. The indices break ties, so equal links are taken in a
    // fixed order.
    std::ranges::sort(edges, [](const Edge& x, const Edge& y) {
        if (x.overlapRatio != y.overlapRatio) {
            return x.overlapRatio > y.overlapRatio;
        }
        if (x.containment != y.containment) {
            return x.containment > y.containment;
        }
        return x.a != y.a ? x.a < y.a : x.b < y.b;
    });

    // A disjoint-set forest whose roots hold the passes of their group.
    std::vector<int> parent(std::size_t(count), 0);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<std::set<int>> passes(observations.size());
    for (int i = 0; i < count; ++i) {
        passes[std::size_t(i)].insert(observations[std::size_t(i)].tileIndex);
    }
    const auto find = [&](int i) {
        int root = i;
        while (parent[std::size_t(root)] != root) {
            root = parent[std::size_t(root)];
        }
        // Points every node on the path straight at the root, which shortens later lookups.
        while (parent[std::size_t(i)] != root) {
            i = std::exchange(parent[std::size_t(i)], root);
        }
        return root;
    };
    for (const Edge& edge : edges) {
        int rootA = find(edge.a);
        int rootB = find(edge.b);
        if (rootA == rootB) {
            continue;
        }
        std::set<int>& setA = passes[std::size_t(rootA)];
        std::set<int>& setB = passes[std::size_t(rootB)];
        if (std::ranges::any_of(setB, [&](int pass) { return setA.contains(pass); })) {
            continue; // a group never holds two detections of one pass
        }
        if (setB.size() > setA.size()) {
            std::swap(rootA, rootB);
        }
        // The two sets are disjoint here, so all passes move to the new root, the only place later
        // checks look.
        passes[std::size_t(rootA)].merge(passes[std::size_t(rootB)]);
        parent[std::size_t(rootB)] = rootA;
    }

    std::vector<Finding> findings;
    std::vector<int> findingOfRoot(std::size_t(count), -1);
    for (int i = 0; i < count; ++i) {
        const TileObservation& observation = observations[std::size_t(i)];
        int& slot = findingOfRoot[std::size_t(find(i))];
        if (slot < 0) {
            slot = int(findings.size());
            findings.push_back(Finding{FindingType::face, observation.boundingBox, observation.confidence, std::nullopt,
                                       std::nullopt});
            continue;
        }
        Finding& face = findings[std::size_t(slot)];
        face.boundingBox = face.boundingBox.united(observation.boundingBox);
        face.confidence = std::max(face.confidence, observation.confidence);
    }
    // Faces of equal confidence stay in the order in which their first detections came in.
    std::ranges::stable_sort(findings, std::greater{}, &Finding::confidence);
    return findings;
}

} // namespace KestruneKit::FaceDetector
