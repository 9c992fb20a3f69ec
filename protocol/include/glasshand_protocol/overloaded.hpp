// An overload set of callables, for exhaustive std::visit over a tagged variant: a kind without its
// own alternative in the set does not compile.
#pragma once

namespace glasshand_protocol {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace glasshand_protocol
