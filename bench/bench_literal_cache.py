"""The literal cache at a coding agent's working size: 200 entities, a 50-checkpoint
test history, 30 error patterns, 20 decisions and 40 code structures.

Each figure is set beside the same work done by the most direct pure-Python code over
plain dicts and lists (token sets, a sort, a string join), measured side by side.
"""
import pathlib
import random
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from common import report, time_calls  # noqa: E402

from ombrix._core import CodeEntity, LiteralCache  # noqa: E402

WORDS = ("parse config token cache state update memory vector query index build render write read load "
         "store check merge split join format encode decode batch stream error retry timeout handler").split()
QUERY = "parse the config cache index"


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def build(rng):
    cache = LiteralCache()
    structures = []
    for f in range(40):
        structures.append({
            "path": f"src/pkg/module_{f}.py",
            "imports": ["os", "re"],
            "globals": ["LIMIT"],
            "functions": [{"name": f"{rng.choice(WORDS)}_{f}_{i}", "args": ["self", "x"], "returns": "int",
                           "is_method": i % 3 == 0, "decorators": [], "lineno": 10 * i} for i in range(4)],
            "classes": [{"name": f"Class{f}", "bases": ["Base"], "methods": ["run", "stop"], "decorators": [],
                         "lineno": 1}] if f % 2 else [],
        })
    cache.update_code_structures(structures)
    for i in range(20):
        cache.record_decision(f"decision {i}: {sentence(rng, 8)}", i)
    for i in range(30):
        cache.record_error_pattern(f"{rng.choice(WORDS).title()}Error: {sentence(rng, 4)} #{i}", sentence(rng, 12),
                                   sentence(rng, 6) if i % 4 else "", i)
    tests = [f"test_{w}_{i}" for i, w in enumerate(WORDS * 3)]
    for cp in range(50):
        failed = rng.sample(tests, 6)
        cache.record_test_results(cp, [t for t in tests if t not in failed],
                                  [(t, f"AssertionError: {sentence(rng, 10)}") for t in failed])
    for i in range(5):
        cache.add_invariant(f"never {sentence(rng, 5)}")
    i = 0
    while len(cache) < 200:
        cache.store(CodeEntity(f"var_{i}", "variable", f"{rng.choice(WORDS)}_{i} = {sentence(rng, 6)}",
                               timestamp=1000.0 + i, importance=rng.random()))
        i += 1
    assert len(cache) == 200
    return cache


# ---- the same work in pure Python over plain dicts and lists ---------------------------

SPLIT = re.compile(r"[\s.,:;()\[\]{}_/\\]+")


def tokens(text):
    return {t for t in SPLIT.split(text.lower()) if t}


def py_query(data, text, max_results=10):
    q = tokens(text)
    found = []
    for e in data["entities"].values():
        if q & (tokens(e["key"]) | tokens(e["value"])):
            e["access_count"] += 1
            found.append(e)
    found.sort(key=lambda e: (-e["importance"], -e["access_count"]))
    return [dict(e) for e in found[:max_results]]


def py_score(data, e):
    stamps = [x["timestamp"] for x in data["entities"].values()]
    lo, hi = min(stamps), max(stamps)
    recency = (e["timestamp"] - lo) / (hi - lo) if hi > lo else 1.0
    return 0.4 * max(e["importance"], 0.0) + 0.35 * recency + 0.25 * min(e["access_count"] / 10, 1.0)


def py_handoff(data):
    lines = []
    used = lambda: sum(len(s.encode()) for s in lines)  # noqa: E731
    budget = data["context_budget"]
    if data["invariants"]:
        lines.append("### INVARIANTS \u2014 Do NOT break these:")
        lines += [f"- {i}" for i in data["invariants"]]
    history = data["test_history"]
    if history and used() < budget:
        s = history[-1]
        lines.append(f"\n### Test Status (CP{s['checkpoint']}: {s['pass_rate'] * 100:.0f}%, "
                     f"{s['passed']}/{s['total']})")
        if len(history) > 1:
            trend = (f"CP{h['checkpoint']}:{h['pass_rate'] * 100:.0f}%" for h in history)
            lines.append("**Trend:** " + " \u2192 ".join(trend))

        def score(name):
            e = data["entities"].get(f"test_fail:{s['checkpoint']}:{name}")
            return py_score(data, e) if e else 0.5
        if used() < budget and s["regressions"]:
            names = sorted(s["regressions"], key=score, reverse=True)
            lines.append(f"**REGRESSIONS (top {min(len(names), 5)} of {len(names)}):**")
            lines += [f"- {n}" for n in names[:5]]
        if used() < budget and s["failed_tests"]:
            failed = sorted(s["failed_tests"], key=lambda r: score(r["name"]), reverse=True)
            lines.append(f"**Failing tests (top {min(len(failed), 5)} of {len(failed)}):**")
            lines += [f"- `{r['name']}`: {r['error_message'][:100] or 'no message'}" for r in failed[:5]]
        if used() < budget and s["new_passes"]:
            lines.append("**Newly passing:**")
            lines += [f"- {n}" for n in s["new_passes"][:3]]
    if data["error_patterns"] and used() < budget:
        fixed = [p for p in sorted(data["error_patterns"].values(), key=lambda p: (-p["occurrences"], p["pattern"]))
                 if p["fix"]]
        if fixed:
            lines.append("\n### Known Error Patterns")
            lines += [f"- `{p['pattern']}` (x{p['occurrences']}): {p['fix']}" for p in fixed[:3]]
    if data["code_structures"] and used() < budget:
        lines.append("\n### Architecture")
        for path in sorted(data["code_structures"]):
            if used() >= budget:
                break
            s = data["code_structures"][path]
            if not s["classes"] and len(s["functions"]) <= 2:
                continue
            parts = [path]
            if s["classes"]:
                parts.append("classes: " + ", ".join(c["name"] for c in s["classes"]))
            funcs = [f["name"] for f in s["functions"] if not f["is_method"]][:8]
            if funcs:
                parts.append("functions: " + ", ".join(funcs))
            lines.append("- " + " | ".join(parts))
    if data["decisions"] and used() < budget:
        lines.append("\n### Design Decisions")
        for d in data["decisions"][-5:]:
            if used() >= budget:
                break
            lines.append(f"- [CP{d['checkpoint']}] {d['text']}")
    return "\n".join(lines)


def py_to_dict(data):
    return {
        "capacity": data["capacity"], "context_budget": data["context_budget"],
        "w_importance": 0.4, "w_recency": 0.35, "w_access": 0.25,
        "entities": [dict(e) for e in sorted(data["entities"].values(), key=lambda e: e["key"])],
        "test_history": [{**s, "failed_tests": [dict(r) for r in s["failed_tests"]],
                          "regressions": list(s["regressions"]), "new_passes": list(s["new_passes"])}
                         for s in data["test_history"]],
        "error_patterns": [dict(p) for p in sorted(data["error_patterns"].values(),
                                                   key=lambda p: (-p["occurrences"], p["pattern"]))],
        "decisions": [dict(d) for d in data["decisions"]],
        "invariants": list(data["invariants"]),
        "code_structures": {path: {**s, "functions": [dict(f) for f in s["functions"]],
                                   "classes": [dict(c) for c in s["classes"]]}
                            for path, s in sorted(data["code_structures"].items())},
    }


def py_from_dict(d):
    return {
        "capacity": d.get("capacity", 200), "context_budget": d.get("context_budget", 10000),
        "entities": {e["key"]: dict(e) for e in d.get("entities", [])},
        "test_history": [{**s, "failed_tests": [dict(r) for r in s.get("failed_tests", [])],
                          "regressions": list(s.get("regressions", [])), "new_passes": list(s.get("new_passes", []))}
                         for s in d.get("test_history", [])],
        "error_patterns": {p["pattern"]: dict(p) for p in d.get("error_patterns", [])},
        "decisions": [dict(x) for x in d.get("decisions", [])],
        "invariants": list(d.get("invariants", [])),
        "code_structures": {s["path"]: {**s, "functions": [dict(f) for f in s.get("functions", [])],
                                        "classes": [dict(c) for c in s.get("classes", [])]}
                            for s in d.get("code_structures", {}).values()},
    }


def main():
    rng = random.Random(5)
    cache = build(rng)
    data = py_from_dict(cache.to_dict())
    data["entities"] = {e.key: e.to_dict() for e in cache.all_entities}  # the cache's own order
    assert py_handoff(data) == cache.build_handoff_context(0)
    assert [e["key"] for e in py_query(data, QUERY)] == [e.key for e in cache.query(QUERY)]

    report("query (five words, 200 entities)", time_calls(lambda: cache.query(QUERY), 2000, 50),
           time_calls(lambda: py_query(data, QUERY), 2000, 50), "pure Python")
    report("build_handoff_context", time_calls(lambda: cache.build_handoff_context(0), 2000, 50),
           time_calls(lambda: py_handoff(data), 2000, 50), "pure Python")
    report("to_dict + from_dict", time_calls(lambda: LiteralCache.from_dict(cache.to_dict()), 500, 20),
           time_calls(lambda: py_from_dict(py_to_dict(data)), 500, 20), "pure Python")
    report("to_dict alone", time_calls(cache.to_dict, 500, 20), time_calls(lambda: py_to_dict(data), 500, 20),
           "pure Python")


if __name__ == "__main__":
    main()
