// Checked integer arithmetic for sizes and offsets that come from archives.
#ifndef ORVANE_CHECKED_H
#define ORVANE_CHECKED_H

#include <concepts>
#include <optional>

namespace orvane {

// The builtin tells whether the exact result fits T; the wrapped value is dropped, so 200 + 100 in
// uint8_t gives nullopt.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T x, T y)
{
    T r;
    if (__builtin_add_overflow(x, y, &r)) return std::nullopt;
    return r;
}

// For an unsigned T, y greater than x gives nullopt.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T x, T y)
{
    T r;
    if (__builtin_sub_overflow(x, y, &r)) return std::nullopt;
    return r;
}

// 65536 * 65536 in uint32_t gives nullopt, not 0.
template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T x, T y)
{
    T r;
    if (__builtin_mul_overflow(x, y, &r)) return std::nullopt;
    return r;
}

} // namespace orvane

#endif
