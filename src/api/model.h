#pragma once
// Request models described once. A model lists its fields as name /
// member-pointer pairs with their rules, the way a table's row lists its
// columns (db/row.h); the body parser and the model's JSON Schema are both
// derived from that list, so the API description can't drift from what a
// route accepts.
//
//   struct SmsConsent {
//     static constexpr std::string_view model_name = "SmsConsent";
//     bool consented = false;
//     static constexpr auto fields() {
//       return std::tuple{field("consented", &SmsConsent::consented, required)};
//     }
//     static constexpr ModelRules rules{.extra = Extra::forbid};
//     static SmsConsent parse(Input& in) { return parse_model<SmsConsent>(in); }
//   };
//
// A field is required, or takes the member's initial value when missing (the
// schema shows that value as the default). An optional<> member also takes
// null, as nullopt. Values convert by the shared rules of api/validation.h;
// a std::vector<> member takes a JSON list of values or of nested models; a
// Json member takes any value as sent.
// Text fields may carry length bounds.
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "api/router.h"
#include "api/validation.h"

namespace corvance::api {

struct FieldRules {
  bool required = false;
  std::size_t min_length = 0;
  std::size_t max_length = std::numeric_limits<std::size_t>::max();
  std::string_view description{};
  // Text that takes one of a fixed list. The schema lists them; the route
  // still answers its own refusal for any other value.
  std::span<const std::string_view> values{};
  // A whole-number query parameter clamped to this range instead of
  // refused, whatever its size (to_clamped_integer).
  std::optional<std::pair<long long, long long>> clamp{};
};
inline constexpr FieldRules required{.required = true};
// Text no longer than `n` characters (a column's width).
constexpr FieldRules max_length(std::size_t n, bool is_required = false) {
  return {.required = is_required, .max_length = n};
}

enum class Extra { ignore, forbid };
enum class BodyNeed {
  object,    // a JSON object must be sent (the usual case)
  optional,  // no body, or JSON null, is fine: every field takes its default
};
struct ModelRules {
  Extra extra = Extra::ignore;
  BodyNeed body = BodyNeed::object;
  // An answer model: every field is always sent (null where optional), so
  // the schema lists them all as required.
  bool answer = false;
  // An answer record that also carries members it doesn't list (what a
  // store published, passed on as sent): the schema admits them.
  bool open = false;
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  FieldRules rules;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, FieldRules rules = {}) {
  return {name, member, rules};
}

template <class T>
concept DescribedModel = requires {
  { T::model_name } -> std::convertible_to<std::string_view>;
  T::fields();
};

namespace model_detail {

template <class V>
struct Opt : std::false_type {
  using type = V;
};
template <class V>
struct Opt<std::optional<V>> : std::true_type {
  using type = V;
};
template <class V>
struct List : std::false_type {};
// A member that holds one of several models: an answer whose shape depends
// on the case (each shape described once, sent with exactly its members).
template <class V>
struct OneOf : std::false_type {};
template <class... Ms>
struct OneOf<std::variant<Ms...>> : std::true_type {};
template <class V>
struct List<std::vector<V>> : std::true_type {
  using item = V;
};

template <class T>
ModelRules rules_of() {
  if constexpr (requires { T::rules; }) return T::rules;
  else return ModelRules{};
}

template <class T>
void read_fields(const Json& obj, const Json& base, T& m, std::vector<Problem>& out);

Json at(const Json& base, std::string_view name);
Json at(const Json& base, std::size_t index);

// One present value (never null for a non-optional V).
template <class V>
std::optional<V> read_value(const Json& v, const Json& loc, std::string_view name,
                            std::vector<Problem>& out) {
  static_assert(!OneOf<V>::value, "a member of several shapes is for answers only");
  if constexpr (List<V>::value) {
    using I = typename List<V>::item;
    if (!v.is_array()) {
      out.push_back({"list_type", loc, "Input should be a valid list", v, nullptr});
      return std::nullopt;
    }
    V items;
    bool ok = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      Json l = at(loc, i);
      const Json& e = v[i];
      if constexpr (DescribedModel<I>) {
        if (!e.is_object()) {
          out.push_back({"model_type", l, "Input should be a valid dictionary", e, nullptr});
          ok = false;
          continue;
        }
        I item{};
        const std::size_t before = out.size();
        read_fields(e, l, item, out);
        ok = ok && out.size() == before;
        items.push_back(std::move(item));
      } else {
        auto item = read_value<I>(e, l, name, out);
        if (item) items.push_back(std::move(*item));
        else ok = false;
      }
    }
    if (!ok) return std::nullopt;
    return items;
  } else if constexpr (DescribedModel<V>) {
    if (!v.is_object()) {
      out.push_back({"model_type", loc, "Input should be a valid dictionary", v, nullptr});
      return std::nullopt;
    }
    V nested{};
    const std::size_t before = out.size();
    read_fields(v, loc, nested, out);
    if (out.size() != before) return std::nullopt;
    return nested;
  } else if constexpr (std::is_same_v<V, Json>) {
    return v;  // any JSON value, kept as sent
  } else {
    return convert_named<V>(v, loc, name, out);
  }
}

// Obj is the model, T the class that declares the member (Obj or a base).
template <class Obj, class T, class M>
void read_field(const Json& obj, const Json& base, Obj& m, const Field<T, M>& f,
                std::vector<Problem>& out) {
  using V = typename Opt<M>::type;
  const Json loc = at(base, f.name);
  auto it = obj.find(std::string(f.name));
  if (it == obj.end()) {
    if (f.rules.required) out.push_back({"missing", loc, "Field required", obj, nullptr});
    return;  // the member keeps its initial value
  }
  if constexpr (Opt<M>::value) {
    if (it->is_null()) {
      m.*f.member = std::nullopt;
      return;
    }
  }
  auto v = read_value<V>(*it, loc, f.name, out);
  if (!v) return;
  if constexpr (std::is_same_v<V, std::string>)
    check_text_length(*v, loc, f.rules.min_length, f.rules.max_length, out);
  m.*f.member = std::move(*v);
}

template <class T>
void read_fields(const Json& obj, const Json& base, T& m, std::vector<Problem>& out) {
  std::apply([&](const auto&... f) { (read_field(obj, base, m, f, out), ...); }, T::fields());
  if (rules_of<T>().extra == Extra::forbid) {
    std::vector<std::string_view> known;
    std::apply([&](const auto&... f) { (known.push_back(f.name), ...); }, T::fields());
    refuse_extra(obj, base, known, out);
  }
}

// ---- schema

// The schema that also admits null, in the form strict OpenAPI 3.0 readers
// honour.
Json nullable(Json schema);
Json values_json(std::span<const std::string_view> values);
Json default_value(const std::string& v);
Json default_value(bool v);
Json default_value(long long v);
Json default_value(int v);
Json default_value(double v);
Json default_value(const Decimal& v);

template <class T>
Json model_ref(Json& components);

// Schemas are named by their model's name alone: two models sharing a name
// would silently describe one with the other's fields. Throws logic_error
// when `name` was already claimed by another type.
void claim_model_name(std::string_view name, const std::type_info& type);

template <class... Ms>
Json one_of_schema(Json& components) {
  return Json{{"anyOf", Json::array({model_ref<Ms>(components)...})}};
}
template <class V>
struct OneOfSchema;
template <class... Ms>
struct OneOfSchema<std::variant<Ms...>> {
  static Json of(Json& components) { return one_of_schema<Ms...>(components); }
};

template <class V>
Json schema_of(Json& components) {
  if constexpr (OneOf<V>::value) {
    return OneOfSchema<V>::of(components);
  } else if constexpr (List<V>::value) {
    return Json{{"type", "array"}, {"items", schema_of<typename List<V>::item>(components)}};
  } else if constexpr (DescribedModel<V>) {
    return model_ref<V>(components);
  } else if constexpr (std::is_same_v<V, Json>) {
    return Json::object();  // any value
  } else if constexpr (std::is_same_v<V, std::string>) {
    return Json{{"type", "string"}};
  } else if constexpr (std::is_same_v<V, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<V, int>) {
    return Json{{"type", "integer"}, {"format", "int32"}};
  } else if constexpr (std::is_same_v<V, long long>) {
    return Json{{"type", "integer"}};
  } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, Decimal>) {
    // Exact decimals travel as JSON numbers (numeric text is taken too).
    return Json{{"type", "number"}};
  } else if constexpr (std::is_enum_v<V>) {
    return Json{{"type", "string"}, {"enum", values_json(EnumInfo<V>::names)}};
  } else {
    static_assert(!sizeof(V), "no schema for this field type");
  }
}

// The value a member starts with, as the schema's default; none for lists,
// nested models, free-form values and unset optionals.
template <class M>
std::optional<Json> default_of(const M& d) {
  using V = typename Opt<M>::type;
  if constexpr (List<V>::value || DescribedModel<V> || OneOf<V>::value || std::is_same_v<V, Json>) {
    return std::nullopt;
  } else if constexpr (Opt<M>::value) {
    if (!d) return std::nullopt;
    return default_of(*d);
  } else if constexpr (std::is_enum_v<V>) {
    return Json(std::string(to_string(d)));
  } else {
    return default_value(d);
  }
}

template <class Obj, class T, class M>
void describe_field(const Obj& defaults, const Field<T, M>& f, Json& properties,
                    Json& required_names, Json& components) {
  using V = typename Opt<M>::type;
  Json s = schema_of<V>(components);
  if constexpr (std::is_same_v<V, std::string>) {
    if (f.rules.min_length > 0) s["minLength"] = f.rules.min_length;
    if (f.rules.max_length != std::numeric_limits<std::size_t>::max())
      s["maxLength"] = f.rules.max_length;
    if (!f.rules.values.empty()) s["enum"] = values_json(f.rules.values);
  }
  if constexpr (Opt<M>::value) s = nullable(std::move(s));
  // A $ref takes no siblings in OpenAPI 3.0: wrapped, it can carry the
  // field's description.
  if (s.contains("$ref") && !f.rules.description.empty()) s = Json{{"allOf", Json::array({s})}};
  if (!f.rules.description.empty()) s["description"] = std::string(f.rules.description);
  if (f.rules.required || rules_of<Obj>().answer) {
    required_names.push_back(std::string(f.name));
  } else if (auto d = default_of(defaults.*f.member)) {
    s["default"] = std::move(*d);
  }
  properties[std::string(f.name)] = std::move(s);
}

template <class T>
Json model_ref(Json& components) {
  const std::string name(T::model_name);
  claim_model_name(name, typeid(T));
  if (!components.contains(name)) {
    components[name] = Json::object();  // placed first, so a self-reference ends
    const T defaults{};
    Json properties = Json::object(), required_names = Json::array();
    std::apply([&](const auto&... f) {
      (describe_field(defaults, f, properties, required_names, components), ...);
    }, T::fields());
    Json s = Json::object();
    s["title"] = name;
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (!required_names.empty()) s["required"] = std::move(required_names);
    if (rules_of<T>().extra == Extra::forbid) s["additionalProperties"] = false;
    if (rules_of<T>().open) s["additionalProperties"] = true;
    components[name] = std::move(s);
  }
  return Json{{"$ref", "#/components/schemas/" + name}};
}

}  // namespace model_detail

// The body of a described model, with every problem added to `in`.
template <DescribedModel T>
T parse_model(Input& in) {
  T m{};
  if (model_detail::rules_of<T>().body == BodyNeed::optional) {
    if (!in.has_body()) return m;
    const Json* sent = json_body(in.request());
    if (sent && sent->is_null()) return m;
  }
  if (!in.body_object()) return m;
  model_detail::read_fields(*json_body(in.request()), Json::array({"body"}), m, in.problems());
  return m;
}

// A nested model read from `obj`, its problems reported at `loc`.
template <DescribedModel T>
T parse_model(const Json& obj, const Json& loc, std::vector<Problem>& out) {
  T m{};
  model_detail::read_fields(obj, loc, m, out);
  return m;
}

// The model's schema, added to `components` (components/schemas) with every
// model it nests; answers its $ref.
template <DescribedModel T>
Json model_schema(Json& components) {
  return model_detail::model_ref<T>(components);
}

namespace model_detail {

template <class V>
Json value_json(const V& v) {
  if constexpr (Opt<V>::value) {
    return v ? value_json(*v) : Json(nullptr);
  } else if constexpr (OneOf<V>::value) {
    return std::visit([](const auto& m) { return value_json(m); }, v);
  } else if constexpr (List<V>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(value_json(e));
    return out;
  } else if constexpr (DescribedModel<V>) {
    Json out = Json::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.name)] = value_json(v.*f.member)), ...); },
               V::fields());
    return out;
  } else if constexpr (std::is_same_v<V, Decimal>) {
    return default_value(v);  // a JSON number with the decimal's own digits
  } else if constexpr (std::is_enum_v<V>) {
    return std::string(to_string(v));
  } else {
    return Json(v);
  }
}

}  // namespace model_detail

// An answer model as JSON: every field, in order, null where unset.
template <DescribedModel T>
Json to_json(const T& m) {
  return model_detail::value_json(m);
}

// Calls f(name, value) for each field of `m` in order.
template <DescribedModel T, class F>
void for_each_field(const T& m, F&& f) {
  std::apply([&](const auto&... fd) { (f(fd.name, m.*fd.member), ...); }, T::fields());
}

// ---- what a route registers for the API description

// The JSON body of a route.
template <DescribedModel T>
BodyDoc body() {
  return {&model_schema<T>, model_detail::rules_of<T>().body == BodyNeed::object};
}

// An answer that is a file, not JSON: its media type ("text/csv",
// "application/pdf", "image/*", ...).
inline AnswerDoc file_answer(std::string media_type) {
  return {nullptr, false, std::move(media_type)};
}

// The answer of a route: one model, or a list of them.
template <DescribedModel T>
AnswerDoc answer() {
  return {&model_schema<T>, false};
}
template <DescribedModel T>
AnswerDoc answer_list() {
  return {&model_schema<T>, true};
}
// One model, or null when there is none.
template <DescribedModel T>
Json model_or_null_schema(Json& components) {
  return model_detail::nullable(model_schema<T>(components));
}
template <DescribedModel T>
AnswerDoc answer_or_null() {
  return {&model_or_null_schema<T>, false};
}

// A query parameter read as T.
template <class T>
ParamDoc param(std::string name, bool is_required = false) {
  return {std::move(name), &model_detail::schema_of<T>, is_required};
}
// An optional query parameter read as T that takes `fallback` when not sent
// (the handler reads it with the same constant).
template <class T>
ParamDoc param(std::string name, bool is_required, const T& fallback) {
  ParamDoc p{std::move(name), &model_detail::schema_of<T>, is_required};
  if (auto d = model_detail::default_of(fallback)) p.default_json = d->dump();
  return p;
}

// ---- query models: a route's query parameters read from one described
// model, the way a body is (each field one parameter; nested models, lists
// and free-form members are not allowed here).
namespace model_detail {

template <class Obj, class T, class M>
void read_query_field(Input& in, Obj& m, const Field<T, M>& f) {
  using V = typename Opt<M>::type;
  static_assert(!List<V>::value && !DescribedModel<V> && !std::is_same_v<V, Json>,
                "a query parameter holds one plain value");
  if constexpr (std::is_same_v<V, long long>) {
    if (f.rules.clamp) {
      if (auto n = in.query_clamped(f.name, f.rules.clamp->first, f.rules.clamp->second)) m.*f.member = *n;
      return;
    }
  }
  std::optional<V> v;
  if (f.rules.required) {
    const std::size_t before = in.problems().size();
    V got = in.template query_required<V>(f.name);
    if (in.problems().size() == before) v = std::move(got);
  } else {
    v = in.template query<V>(f.name);
  }
  if (!v) return;  // the member keeps its initial value
  if constexpr (std::is_same_v<V, std::string>)
    check_text_length(*v, Json::array({"query", std::string(f.name)}), f.rules.min_length,
                      f.rules.max_length, in.problems());
  m.*f.member = std::move(*v);
}

template <class Obj, class T, class M>
void describe_query_field(const Obj& defaults, const Field<T, M>& f, std::vector<ParamDoc>& out) {
  using V = typename Opt<M>::type;
  ParamDoc p{std::string(f.name), &schema_of<V>, f.rules.required};
  if (!f.rules.required)
    if (auto d = default_of(defaults.*f.member)) p.default_json = d->dump();
  p.description = std::string(f.rules.description);
  out.push_back(std::move(p));
}

}  // namespace model_detail

// The query parameters of a described model, every problem added to `in`.
template <DescribedModel T>
T parse_query(Input& in) {
  T m{};
  std::apply([&](const auto&... f) { (model_detail::read_query_field(in, m, f), ...); },
             T::fields());
  return m;
}

// The query parameters a route registers: {.query = query<ItemFilter>()}.
template <DescribedModel T>
std::vector<ParamDoc> query() {
  const T defaults{};
  std::vector<ParamDoc> out;
  std::apply([&](const auto&... f) { (model_detail::describe_query_field(defaults, f, out), ...); },
             T::fields());
  return out;
}

// Parts of a multipart/form-data body.
inline PartDoc file_part_doc(std::string name, bool is_required = false) {
  return {std::move(name), true, is_required};
}
// A part that may repeat: several files sent under one name.
inline PartDoc files_part_doc(std::string name, bool is_required = false) {
  return {std::move(name), true, is_required, true};
}
inline PartDoc text_part_doc(std::string name, bool is_required = false) {
  return {std::move(name), false, is_required};
}

}  // namespace corvance::api
