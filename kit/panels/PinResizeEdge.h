#pragma once

#include <initializer_list>

namespace KestruneKit {

// The edges of a pinned capture that a resize moves; the opposite edges stay. `bottom` and `top`
// are the min-y and max-y edges of whatever space the caller works in.
struct PinResizeEdge {
    int rawValue = 0;

    static const PinResizeEdge left;   // the min-x edge
    static const PinResizeEdge right;  // the max-x edge
    static const PinResizeEdge bottom; // the min-y edge
    static const PinResizeEdge top;    // the max-y edge

    constexpr PinResizeEdge() = default;
    constexpr explicit PinResizeEdge(int raw)
        : rawValue(raw)
    {
    }
    constexpr PinResizeEdge(std::initializer_list<PinResizeEdge> members)
    {
        for (const PinResizeEdge member : members) {
            rawValue |= member.rawValue;
        }
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    // Every member of `other` is in this set.
    constexpr bool contains(PinResizeEdge other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr void insert(PinResizeEdge other) { rawValue |= other.rawValue; }
    constexpr void remove(PinResizeEdge other) { rawValue &= ~other.rawValue; }

    friend constexpr PinResizeEdge operator|(PinResizeEdge a, PinResizeEdge b)
    {
        return PinResizeEdge(a.rawValue | b.rawValue);
    }
    friend constexpr PinResizeEdge operator&(PinResizeEdge a, PinResizeEdge b)
    {
        return PinResizeEdge(a.rawValue & b.rawValue);
    }
    friend constexpr bool operator==(PinResizeEdge, PinResizeEdge) = default;
};

inline constexpr PinResizeEdge PinResizeEdge::left{PinResizeEdge(1)};
inline constexpr PinResizeEdge PinResizeEdge::right{PinResizeEdge(2)};
inline constexpr PinResizeEdge PinResizeEdge::bottom{PinResizeEdge(4)};
inline constexpr PinResizeEdge PinResizeEdge::top{PinResizeEdge(8)};

} // namespace KestruneKit
