// Result<T, E>: a value or an error, the return type of every fallible
// operation. No exception crosses a layer boundary; callers test `ok()`.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace zelk {

template <typename E>
struct Err {
    E error;
};

template <typename E>
Err<std::decay_t<E>> make_err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

struct Unit {};

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename E2, typename = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Status: a Result without a value.
template <typename E>
using Status = Result<Unit, E>;

}  // namespace zelk

// Propagate an error: `ZELK_TRY(x, expr)` declares x from a successful
// result or returns its error (converted to the caller's error type).
#define ZELK_CONCAT_(a, b) a##b
#define ZELK_CONCAT(a, b) ZELK_CONCAT_(a, b)
#define ZELK_TRY(var, expr) ZELK_TRY_IMPL(var, expr, ZELK_CONCAT(zelk_try_, __LINE__))
#define ZELK_TRY_IMPL(var, expr, tmp)                                   \
    auto tmp = (expr);                                                   \
    if (!tmp.ok()) return ::zelk::make_err(std::move(tmp).error());     \
    auto var = std::move(tmp).value()
#define ZELK_CHECK(expr) ZELK_CHECK_IMPL(expr, ZELK_CONCAT(zelk_chk_, __LINE__))
#define ZELK_CHECK_IMPL(expr, tmp)                                      \
    do {                                                                 \
        auto tmp = (expr);                                               \
        if (!tmp.ok()) return ::zelk::make_err(std::move(tmp).error()); \
    } while (0)
