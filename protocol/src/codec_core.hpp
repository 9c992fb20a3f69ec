// Generic record codec: records and tagged types are described by tables (records.inc); one set of
// templates reads and writes them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cursor.hpp"
#include "glasshand_protocol/json.hpp"
#include "glasshand_util/secret.hpp"

namespace glasshand_protocol::codec {

using json::Value;

// What decoding does when a key is missing.
enum class In : std::uint8_t {
    required,        // fails
    absent,          // optional value absent; must still be given (maybe null) in the array form
    default_absent,  // optional value absent; may also be left off the end of the array form
    defaulted,       // keeps the record's default member value, in object and array form
};

// How a value is written.
enum class Out : std::uint8_t {
    // For an optional member, `always` acts like `omit_absent`: encode_fields skips an absent
    // optional unless the mode is `null_absent`. For a list, only `omit_empty` drops the key.
    always,
    omit_absent,  // optional: key left out when absent
    null_absent,  // optional: written as null when absent
    omit_empty,   // list: key left out when empty
};

// One row of a record's table: the wire key, a pointer to the member it fills, and the decode and
// encode rules for that member.
template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    In in;
    Out out;
};

// Deduces R and M from the member pointer, so a table entry names only the key, the member and its
// modes. The write mode defaults to `always`.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, In in, Out out = Out::always) {
    return Field<R, M>{key, member, in, out};
}

// Specialised per record: `text` and `fields` (the array-form text adds the number of fields).
template <class T>
struct Record {};
// Specialised per tagged type: `tag`, `text`, `names`, `numeric_tag`.
template <class T>
struct Tagged {};
// Specialised per enumeration: `name`, `names`.
template <class T>
struct Enum {};

// These concepts choose the branch in decode_value and encode_value. A type counts as a record,
// tagged type or enumeration only when its table specialisation provides the named member.
template <class T>
concept IsRecord = requires {
    Record<T>::fields;
};
template <class T>
concept IsTagged = requires {
    Tagged<T>::tag;
};
template <class T>
concept IsEnum = requires {
    Enum<T>::names;
};

// The wire name of one kind of a tagged type: every kind's own table carries it as `kind_tag`.
template <class K>
constexpr std::string_view kind_tag_of() {
    // A kind that is itself tagged keeps its wire name in its Tagged table; a plain record kind
    // keeps it in its Record table.
    if constexpr (IsTagged<K>) {
        return Tagged<K>::kind_tag;
    } else {
        return Record<K>::kind_tag;
    }
}

// The wire names of a tagged type's kinds, in the variant's order (which is also the index the
// numeric form of a tag selects). Two kinds with one name do not compile.
template <class Kind>
constexpr auto kind_tags() {
    // Builds the array by expanding an index sequence over the variant's alternatives, so position
    // i holds the wire name of alternative i.
    constexpr auto names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{kind_tag_of<std::variant_alternative_t<I, Kind>>()...};
    }
    (std::make_index_sequence<std::variant_size_v<Kind>>{});
    // Because names is constexpr, comparing each name against every earlier one happens during
    // compilation and costs nothing at run time.
    static_assert(
        [&] {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (names[i].empty()) return false;
                for (std::size_t j = 0; j < i; ++j) {
                    if (names[i] == names[j]) return false;
                }
            }
            return true;
        }(),
        "every kind of a tagged type needs its own non-empty wire name");
    return names;
}

// Matches only std::optional and std::vector exactly. Decode and encode use these traits to pick
// the nullable branch and the list branch.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Decoding context and views

struct Ctx {
    // The whole input text. fail uses it to turn a byte offset into position text.
    std::string_view text;
    // Holds only the message of the most recent failure, because each fail call replaces it.
    std::string error;

    // Always returns false, so a decoder can report and stop in one statement, `return
    // ctx.fail(...)`.
    bool fail(std::size_t offset, std::string_view message) {
        error.assign(message);
        error += " at ";
        error += json::position_text(text, offset);
        return false;
    }
};

// The entries of an object (minus the tags already taken out) or the elements of an array from
// `first` on.
struct View {
    const Value* value = nullptr;
    // Elements before this index are hidden, which lets a tagged array skip its leading tag
    // element.
    std::size_t first = 0;
    // Indices of object members hidden from this view. decode_tagged adds the tag member it
    // consumed, and n_excluded counts the slots in use.
    std::array<std::size_t, 2> excluded{};
    std::size_t n_excluded = 0;

    bool is_array() const { return value->kind == Value::Kind::array; }
    std::size_t size() const { return value->items.size() - first; }
    const Value& item(std::size_t i) const { return value->items[first + i]; }
    bool skipped(std::size_t member) const {
        for (std::size_t k = 0; k < n_excluded; ++k) {
            if (excluded[k] == member) return true;
        }
        return false;
    }
    // Where the reader stands after the whole container.
    std::size_t end() const { return value->end_offset > 0 ? value->end_offset - 1 : value->offset; }
};

std::string one_of(const std::string_view* names, std::size_t count);

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
    return one_of(names.data(), N);
}

// For example, 0 gives "no elements", 1 gives "1 element" and 3 gives "3 elements". Used in array
// length errors.
inline std::string elements_text(std::size_t n) {
    if (n == 0) return "no elements";
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// ---------------------------------------------------------------------------------------------
// Integers

template <class I>
constexpr std::string_view int_name() {
    // Picks the name from signedness and byte size only, so any 4-byte signed type is reported as
    // "i32".
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        if constexpr (sizeof(I) == 2) return "i16";
        if constexpr (sizeof(I) == 4) return "i32";
        return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        if constexpr (sizeof(I) == 2) return "u16";
        if constexpr (sizeof(I) == 4) return "u32";
        return "u64";
    }
}

// Magnitude of an integer literal; false when it does not fit 64 bits.
bool literal_magnitude(std::string_view digits, std::uint64_t& out);

template <class I>
bool decode_int(const Value& v, I& out, Ctx& ctx) {
    if (!v.is_integer()) {
        return ctx.fail(v.offset, "invalid type: " + json::describe(v) + ", expected " + std::string(int_name<I>()));
    }
    // The sign comes from the literal's first character; the magnitude is read from the digits
    // after it.
    const bool negative = v.text[0] == '-';
    std::uint64_t magnitude = 0;
    bool fits = literal_magnitude(std::string_view(v.text).substr(negative ? 1 : 0), magnitude);
    if (fits) {
        if constexpr (std::is_signed_v<I>) {
            const auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
            if (negative) {
                // A negative value may reach one past max, and that case assigns min directly
                // instead of negating. For i8, "-128" gives magnitude 128 == 127 + 1 and yields
                // -128, while "-129" fails.
                fits = magnitude <= max + 1;
                if (fits)
                    out = static_cast<I>(magnitude == max + 1 ? std::numeric_limits<I>::min()
                                                              : -static_cast<I>(magnitude));
            } else {
                fits = magnitude <= max;
                if (fits) out = static_cast<I>(magnitude);
            }
        } else {
            // An unsigned target accepts a minus sign only on zero, so "-0" decodes to 0 and "-1"
            // fails. For u8, "255" fits and "256" fails.
            fits = (!negative || magnitude == 0) && magnitude <= std::numeric_limits<I>::max();
            if (fits) out = static_cast<I>(magnitude);
        }
    }
    // A literal longer than 64 bits also arrives here with fits false, so it gets the same message
    // as a value out of range for I.
    if (!fits) {
        return ctx.fail(v.offset, "invalid value: integer `" + json::shown_number(v.text) + "`, expected " +
                                      std::string(int_name<I>()));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Decoding

template <class T>
bool decode_value(const Value& v, T& out, Ctx& ctx);
template <class R>
bool decode_record(const View& view, R& out, Ctx& ctx);
template <class T>
bool decode_tagged(const View& view, T& out, Ctx& ctx, bool numeric_tag);

// Each enumerator's value is the position of its name in names, so decoding stores the index of
// the matching name. encode_value relies on the same mapping.
template <class E>
bool decode_enum(const Value& v, E& out, Ctx& ctx) {
    constexpr auto& names = Enum<E>::names;
    const auto lookup = [&](const std::string& s, std::size_t offset) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == s) {
                out = static_cast<E>(i);
                return true;
            }
        }
        return ctx.fail(offset,
                        "unknown variant " + json::quoted(s, json::kShownTextBytes) + ", expected " + one_of(names));
    };
    if (v.kind == Value::Kind::string) return lookup(v.text, v.offset);
    // Besides a bare string, this accepts an object whose single key names the variant and whose
    // value is null, e.g. {"name": null}.
    if (v.kind == Value::Kind::object) {
        if (v.members.size() != 1) {
            return ctx.fail(v.offset, "invalid value: object with " + std::to_string(v.members.size()) +
                                          " entries, expected enum " + std::string(Enum<E>::name) +
                                          " as a string or an object with a single key");
        }
        const auto& key = v.members.front().key;
        const auto& value = v.members.front().value;
        // An unknown key is reported at the object's offset, not at the key's own position.
        if (!lookup(key, v.offset)) return false;
        if (!value.is_null()) {
            return ctx.fail(value.offset, "invalid type: " + json::describe(value) + ", expected unit variant " +
                                              std::string(Enum<E>::name) + "::" + key);
        }
        return true;
    }
    return ctx.fail(v.offset, "invalid type: " + json::describe(v) + ", expected enum " + std::string(Enum<E>::name) +
                                  ", " + one_of(names));
}

template <class T>
bool decode_value(const Value& v, T& out, Ctx& ctx) {
    // bool is tested first because it is itself an integral type and would otherwise take the
    // integer branch.
    if constexpr (std::is_same_v<T, bool>) {
        if (v.kind != Value::Kind::boolean) {
            return ctx.fail(v.offset, "invalid type: " + json::describe(v) + ", expected a boolean");
        }
        out = v.boolean;
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return decode_int(v, out, ctx);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, glasshand_util::Secret>) {
        if (v.kind != Value::Kind::string) {
            return ctx.fail(v.offset, "invalid type: " + json::describe(v) + ", expected a string");
        }
        out = v.text;
        return true;
    } else if constexpr (IsEnum<T>) {
        return decode_enum(v, out, ctx);
    } else if constexpr (IsOptional<T>::value) {
        // null clears the optional; any other value is decoded into a freshly emplaced T.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return decode_value(v, out.emplace(), ctx);
    } else if constexpr (IsVector<T>::value) {
        if (v.kind != Value::Kind::array) {
            return ctx.fail(v.offset, "invalid type: " + json::describe(v) + ", expected an array");
        }
        // Clearing first makes decoding replace earlier contents rather than append to them.
        out.clear();
        out.reserve(v.items.size());
        for (const auto& item : v.items) {
            if (!decode_value(item, out.emplace_back(), ctx)) return false;
        }
        return true;
    } else if constexpr (IsRecord<T>) {
        // Records accept both the object form and the positional array form. decode_record tells
        // them apart by the view's kind.
        if (v.kind != Value::Kind::object && v.kind != Value::Kind::array) {
            return ctx.fail(v.offset,
                            "invalid type: " + json::describe(v) + ", expected " + std::string(Record<T>::text));
        }
        return decode_record(View{&v}, out, ctx);
    } else {
        static_assert(IsTagged<T>);
        if (v.kind != Value::Kind::object && v.kind != Value::Kind::array) {
            return ctx.fail(v.offset,
                            "invalid type: " + json::describe(v) + ", expected " + std::string(Tagged<T>::text));
        }
        // A top-level tagged value follows its table's numeric_tag setting, while kinds nested
        // inside it (decode_kind) always allow the numeric form.
        return decode_tagged(View{&v}, out, ctx, Tagged<T>::numeric_tag);
    }
}

// The array form fills fields in table order; the object form matches keys by name and ignores
// unknown keys. In both forms a field not given keeps the value it held before the call, and only
// missing required fields fail.
template <class R>
bool decode_record(const View& view, R& out, Ctx& ctx) {
    constexpr auto& fields = Record<R>::fields;
    constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(fields)>>;

    if (view.is_array()) {
        const std::size_t count = view.size();
        bool good = true;
        std::size_t i = 0;
        // Element i fills field i. Once the elements run out, only `required` and `absent` fields
        // fail, while `default_absent` and `defaulted` fields are left unchanged.
        std::apply(
            [&](const auto&... f) {
                (([&] {
                     if (!good) return;
                     if (i < count) {
                         good = decode_value(view.item(i), out.*(f.member), ctx);
                     } else if (f.in == In::required || f.in == In::absent) {
                         std::string message = "invalid length " + std::to_string(count) + ", expected " +
                                               std::string(Record<R>::text) + " with " + elements_text(n);
                         // The position note appears only when trailing optional fields were
                         // passed over first. With fields (required a, default_absent b, required
                         // c) and one element, b is skipped and c fails with "invalid length 1 …
                         // (no value at position 2)".
                         if (i != count) message += " (no value at position " + std::to_string(i) + ")";
                         good = ctx.fail(view.end(), message);
                     }
                     ++i;
                 }()),
                 ...);
            },
            fields);
        if (!good) return false;
        // Surplus elements are rejected only after every field has decoded, e.g. four elements for
        // a three-field record.
        if (count > n) {
            return ctx.fail(view.end(), "invalid length " + std::to_string(count) + ", expected " + elements_text(n));
        }
        return true;
    }

    // seen[i] marks field i as already decoded. It serves both duplicate-key detection and the
    // required-field check afterwards.
    std::array<bool, n + 1> seen{};
    const auto& members = view.value->members;
    for (std::size_t m = 0; m < members.size(); ++m) {
        // Members hidden by the view, such as a consumed tag, are skipped. A key that matches no
        // field falls through the fold without error.
        if (view.skipped(m)) continue;
        const auto& key = members[m].key;
        const auto& value = members[m].value;
        bool good = true;
        std::size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                ((f.key == key ? (void)([&] {
                      if (seen[i]) {
                          good = ctx.fail(value.offset, "duplicate field `" + std::string(f.key) + "`");
                          return;
                      }
                      seen[i] = true;
                      good = decode_value(value, out.*(f.member), ctx);
                  }())
                               : (void)0,
                  ++i),
                 ...);
            },
            fields);
        if (!good) return false;
    }
    bool good = true;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
            ((good && !seen[i] && f.in == In::required
                  ? (void)(good = ctx.fail(view.end(), "missing field `" + std::string(f.key) + "`"))
                  : (void)0,
              ++i),
             ...);
        },
        fields);
    return good;
}

template <class T, std::size_t I>
bool decode_kind(const View& view, T& out, Ctx& ctx) {
    auto& alt = out.kind.template emplace<I>();
    using Alt = std::decay_t<decltype(alt)>;
    if constexpr (IsTagged<Alt>) {
        return decode_tagged(view, alt, ctx, true);
    } else {
        return decode_record(view, alt, ctx);
    }
}

template <class T, std::size_t... I>
constexpr auto kind_decoders(std::index_sequence<I...>) {
    using Fn = bool (*)(const View&, T&, Ctx&);
    // One decoder per alternative, so an index found at run time can select an alternative fixed
    // at compile time.
    return std::array<Fn, sizeof...(I)>{&decode_kind<T, I>...};
}

// Finds the tag, resolves it to an alternative index, then hands the rest of the view to that
// kind's decoder.
template <class T>
bool decode_tagged(const View& view, T& out, Ctx& ctx, bool numeric_tag) {
    using Info = Tagged<T>;
    constexpr auto& names = Info::names;
    constexpr std::size_t n = std::variant_size_v<typename T::Kind>;
    static_assert(n == std::tuple_size_v<std::decay_t<decltype(names)>>);

    const Value* tag = nullptr;
    View rest = view;
    // In array form the tag is the first remaining element and the kind's fields follow it. For
    // ["a", 3], the kind decodes from [3].
    if (view.is_array()) {
        if (view.size() == 0) return ctx.fail(view.end(), "missing field `" + std::string(Info::tag) + "`");
        tag = &view.item(0);
        rest.first = view.first + 1;
    } else {
        const auto& members = view.value->members;
        // Every member is scanned so that a second tag key is reported as a duplicate. The found
        // tag is hidden from rest, so the kind's decoder, including a nested tagged decode looking
        // for its own tag key, does not meet it again.
        for (std::size_t m = 0; m < members.size(); ++m) {
            if (view.skipped(m) || members[m].key != Info::tag) continue;
            if (tag != nullptr) {
                return ctx.fail(members[m].value.offset, "duplicate field `" + std::string(Info::tag) + "`");
            }
            tag = &members[m].value;
            rest.excluded[rest.n_excluded++] = m;
        }
        if (tag == nullptr) return ctx.fail(view.end(), "missing field `" + std::string(Info::tag) + "`");
    }

    // n stands for "not found" until a name or number selects a kind.
    std::size_t index = n;
    if (tag->kind == Value::Kind::string) {
        for (std::size_t i = 0; i < n; ++i) {
            if (names[i] == tag->text) index = i;
        }
        if (index == n) {
            return ctx.fail(tag->offset, "unknown variant " + json::quoted(tag->text, json::kShownTextBytes) +
                                             ", expected " + one_of(names));
        }
    } else if (numeric_tag && tag->is_integer() && tag->text[0] != '-') {
        std::uint64_t v = 0;
        if (!literal_magnitude(tag->text, v) || v >= n) {
            return ctx.fail(tag->offset, "invalid value: integer `" + json::shown_number(tag->text) +
                                             "`, expected variant index 0 <= i < " + std::to_string(n));
        }
        index = static_cast<std::size_t>(v);
    } else {
        return ctx.fail(tag->offset, "invalid type: " + json::describe(*tag) + ", expected variant identifier");
    }
    // Built once per T and indexed by the resolved tag.
    static constexpr auto decoders = kind_decoders<T>(std::make_index_sequence<n>{});
    return decoders[index](rest, out, ctx);
}

// ---------------------------------------------------------------------------------------------
// Encoding

template <class T>
void encode_value(json::Writer& w, const T& v);

// Writes each field as key then value, in table order, into an object the caller has already
// opened. It opens nothing itself, so tagged encoding can place a kind's fields beside the tag.
template <class R>
void encode_fields(json::Writer& w, const R& r) {
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 const auto& value = r.*(f.member);
                 using M = std::decay_t<decltype(value)>;
                 if constexpr (IsOptional<M>::value) {
                     // An absent optional is skipped unless the mode is null_absent, in which case
                     // encode_value writes null.
                     if (!value.has_value() && f.out != Out::null_absent) return;
                 }
                 if constexpr (IsVector<M>::value) {
                     if (value.empty() && f.out == Out::omit_empty) return;
                 }
                 w.key(f.key);
                 encode_value(w, value);
             }()),
             ...);
        },
        Record<R>::fields);
}

// Always writes the string tag into the object form, never the numeric or array form that decoding
// also accepts. A nested tagged kind adds its own tag and fields to the same object.
template <class T>
void encode_tagged_fields(json::Writer& w, const T& t) {
    w.key(Tagged<T>::tag);
    w.string(Tagged<T>::names[t.kind.index()]);
    std::visit(
        [&](const auto& alt) {
            using Alt = std::decay_t<decltype(alt)>;
            if constexpr (IsTagged<Alt>) {
                encode_tagged_fields(w, alt);
            } else {
                encode_fields(w, alt);
            }
        },
        t.kind);
}

template <class T>
void encode_value(json::Writer& w, const T& v) {
    // bool again comes before the integral branches, since it is an integral type.
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.integer(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.unsigned_integer(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, glasshand_util::Secret>) {
        w.string(v.view());
    } else if constexpr (IsEnum<T>) {
        // The enumerator's value indexes names, mirroring the position mapping in decode_enum.
        w.string(Enum<T>::names[static_cast<std::size_t>(v)]);
    } else if constexpr (IsOptional<T>::value) {
        if (v.has_value()) {
            encode_value(w, *v);
        } else {
            w.null_value();
        }
    } else if constexpr (IsVector<T>::value) {
        w.begin_array();
        for (const auto& item : v) encode_value(w, item);
        w.end_array();
    } else if constexpr (IsRecord<T>) {
        w.begin_object();
        encode_fields(w, v);
        w.end_object();
    } else {
        static_assert(IsTagged<T>);
        w.begin_object();
        encode_tagged_fields(w, v);
        w.end_object();
    }
}

}  // namespace glasshand_protocol::codec
