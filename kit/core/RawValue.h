#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>
#include <type_traits>

namespace KestruneKit {

// Enumerations with string raw values declare, next to the enumeration and in its namespace,
//
//   constexpr auto rawValueTable(MyEnum) { return std::to_array<RawValueEntry<MyEnum>>({...}); }
//
// listing every case with its raw value in declaration order; rawValue, fromRawValue and
// allCases then work for it. Raw values are matched exactly and case-sensitively.
template <typename E>
struct RawValueEntry {
    E value;
    const char* raw; // UTF-8
};

template <typename E>
QString rawValue(E value)
{
    for (const auto& entry : rawValueTable(E{})) {
        if (entry.value == value) {
            return QString::fromUtf8(entry.raw);
        }
    }
    return {};
}

template <typename E>
std::optional<E> fromRawValue(QStringView raw)
{
    for (const auto& entry : rawValueTable(E{})) {
        if (raw == QString::fromUtf8(entry.raw)) {
            return entry.value;
        }
    }
    return std::nullopt;
}

template <typename E>
auto allCases()
{
    constexpr auto table = rawValueTable(E{});
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        cases[i] = table[i].value;
    }
    return cases;
}

} // namespace KestruneKit
