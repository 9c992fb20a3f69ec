// A small value-or-error type used across glasshand.
//
//   Result<int> parse(...);                 // int or an error message
//   Result<void> save(...);                 // nothing or an error message
//   Result<Foo, MyError> f(...);            // any error type
//
//   return 42;                              // ok value (implicit)
//   return ok(42);  return ok();            // explicit ok value / ok for Result<void>
//   return err("bad input");                // error (converts to any Result<T, std::string>)
//
//   if (!r) log(r.error()); else use(r.value());
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace glasshand_util {

// Wrapper that marks a value as an error; converts into any Result with a compatible error type.
template <class E>
struct Err {
    E error;
};

// Wrapper that marks a value as a success; converts into any Result with a compatible value type.
template <class T>
struct Ok {
    T value;
};

template <>
struct Ok<void> {};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* message) { return Err<std::string>{std::string(message)}; }

template <class T>
Ok<std::decay_t<T>> ok(T&& v) {
    return Ok<std::decay_t<T>>{std::forward<T>(v)};
}
inline Ok<void> ok() { return {}; }

// Thrown when value() is taken from an error result or error() from an ok result (a programming error).
class BadResultAccess : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T,
              std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                   !std::is_same_v<std::decay_t<U>, std::in_place_index_t<1>>,
                               int> = 0>
    Result(U&& v) : state_(std::in_place_index<0>, std::forward<U>(v)) {}

    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
    Result(Ok<U> v) : state_(std::in_place_index<0>, std::move(v.value)) {}

    template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
    Result(Err<F> e) : state_(std::in_place_index<1>, std::move(e.error)) {}

    static Result success(T v) { return Result(std::in_place_index<0>, std::move(v)); }
    static Result failure(E e) { return Result(std::in_place_index<1>, std::move(e)); }

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        check_value();
        return std::get<0>(state_);
    }
    const T& value() const& {
        check_value();
        return std::get<0>(state_);
    }
    T&& value() && {
        check_value();
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

    E& error() & {
        check_error();
        return std::get<1>(state_);
    }
    const E& error() const& {
        check_error();
        return std::get<1>(state_);
    }
    E&& error() && {
        check_error();
        return std::get<1>(std::move(state_));
    }

private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}

    void check_value() const {
        if (!ok()) throw BadResultAccess("value() called on an error result");
    }
    void check_error() const {
        if (ok()) throw BadResultAccess("error() called on an ok result");
    }

    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(Ok<void>) {}
    template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
    Result(Err<F> e) : error_(std::move(e.error)), failed_(true) {}

    static Result success() { return Result(); }
    static Result failure(E e) { return Result(Err<E>{std::move(e)}); }

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const {
        if (failed_) throw BadResultAccess("value() called on an error result");
    }

    E& error() & {
        check_error();
        return error_;
    }
    const E& error() const& {
        check_error();
        return error_;
    }
    E&& error() && {
        check_error();
        return std::move(error_);
    }

private:
    void check_error() const {
        if (!failed_) throw BadResultAccess("error() called on an ok result");
    }

    E error_{};
    bool failed_ = false;
};

// Same as Result<void>; reads well for operations that only succeed or fail.
template <class E = std::string>
using Status = Result<void, E>;

}  // namespace glasshand_util
