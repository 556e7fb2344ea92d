"""Checks an API description for the route tests.

  openapi_check.py validate SCHEMA DOC
      DOC against the OpenAPI 3.0 schema SCHEMA (JSON Schema draft 4); prints
      each problem found, exits 1 when there is any.
  openapi_check.py answers DOC CASES
      Each case of CASES (a JSON list of {method, path, answer}) against the
      200 answer schema its operation describes (members the schema doesn't
      list count as mismatches); prints each mismatch, exits 1 when there is
      any.
  openapi_check.py examples DOC
      For each operation with a JSON body: a body built from its schema
      (required fields only, values of each field's type), checked against
      that schema. Prints a JSON list of {method, path, body, required}.
"""
import json
import sys

import jsonschema


def validate(schema_path, doc_path):
    schema = json.load(open(schema_path))
    doc = json.load(open(doc_path))
    errors = sorted(jsonschema.Draft4Validator(schema).iter_errors(doc), key=lambda e: list(e.path))
    for e in errors[:30]:
        print("/".join(map(str, e.path)), "--", e.message[:300])
    return 1 if errors else 0


def plain(s):
    """An OpenAPI 3.0 schema as plain JSON Schema, read as strict clients read it:
    `nullable` widens only the `type` beside it (OpenAPI 3.0.3), so a nullable
    $ref or allOf with no type of its own still refuses null."""
    if isinstance(s, list):
        return [plain(x) for x in s]
    if not isinstance(s, dict):
        return s
    out = {k: plain(v) for k, v in s.items() if k != "nullable"}
    if s.get("nullable") and "type" in out:
        out["type"] = [out["type"], "null"]
    return out


def closed(s):
    """The schema with every described object closed: a member it doesn't list is an error."""
    if isinstance(s, list):
        return [closed(x) for x in s]
    if not isinstance(s, dict):
        return s
    out = {k: closed(v) for k, v in s.items()}
    if out.get("type") == "object" and "properties" in out and "additionalProperties" not in out:
        out["additionalProperties"] = False
    return out


def checker(doc, schema, strict=False):
    """A validator of `schema` whose $refs resolve against the document's components;
    `strict` refuses members the schema doesn't list (what an answer sends must all be described)."""
    whole = plain({"allOf": [schema], "components": doc["components"]})
    return jsonschema.Draft4Validator(closed(whole) if strict else whole)


def resolve(doc, s):
    while "$ref" in s:
        s = doc["components"]["schemas"][s["$ref"].split("/")[-1]]
    if "allOf" in s and len(s["allOf"]) == 1:
        return resolve(doc, s["allOf"][0])
    if "anyOf" in s:  # the first choice (a value rather than null)
        return resolve(doc, s["anyOf"][0])
    return s


def example(doc, s, depth=0):
    s = resolve(doc, s)
    if "enum" in s:
        return s["enum"][0]
    t = s.get("type")
    if t == "object":
        return {k: example(doc, p, depth + 1) for k, p in s.get("properties", {}).items()
                if k in s.get("required", [])}
    if t == "array":
        return [example(doc, s.get("items", {}), depth + 1)] if depth < 4 else []
    if t == "integer":
        return 1
    if t == "number":
        return 1.5
    if t == "boolean":
        return True
    if t == "string":
        n = s.get("maxLength", 8)
        return "ab"[:max(n, 1)] if n < 8 else "example"
    return None


def examples(doc_path):
    doc = json.load(open(doc_path))
    out = []
    for path, ops in doc["paths"].items():
        for method, op in ops.items():
            content = op.get("requestBody", {}).get("content", {})
            if "application/json" not in content:
                continue
            schema = content["application/json"]["schema"]
            body = example(doc, schema)
            checker(doc, schema).validate(body)
            out.append({"method": method.upper(), "path": path, "body": body,
                        "required": resolve(doc, schema).get("required", [])})
    print(json.dumps(out))
    return 0


def answers(doc_path, cases_path):
    doc = json.load(open(doc_path))
    failed = 0
    for c in json.load(open(cases_path)):
        op = doc["paths"].get(c["path"], {}).get(c["method"].lower())
        if op is None:
            failed += 1
            print(c["method"], c["path"], "-- no such operation in the description")
            continue
        schema = op["responses"]["200"].get("content", {}).get("application/json", {}).get("schema", {})
        if not schema:
            failed += 1
            print(c["method"], c["path"], "-- the description gives no answer schema")
            continue
        for e in checker(doc, schema, strict=True).iter_errors(c["answer"]):
            failed += 1
            print(c["method"], c["path"], "/".join(map(str, e.path)), "--", e.message[:300])
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1] == "validate":
        sys.exit(validate(sys.argv[2], sys.argv[3]))
    if sys.argv[1] == "answers":
        sys.exit(answers(sys.argv[2], sys.argv[3]))
    sys.exit(examples(sys.argv[2]))
