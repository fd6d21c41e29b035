"""SASS analysis of the real (sm_90a) build: the toolchain's tools, the cuobjdump -sass listing
parsed into instructions, each function's control flow (basic blocks, dominators, natural loops),
the instructions each warpgroup of the attention kernels issues per key block along one loop
iteration, and `mma_hazards`, the check of the warpgroup MMAs' register windows.

Used by bench/report.py (the kernel report), bench/model.py (the throughput model) and the tests
of the SASS (tests/python/test_kernel_report.py, test_mma_windows.py).
"""

from __future__ import annotations

import collections
import functools
import operator
import re
import shutil
import subprocess
import sys
import sysconfig
import typing
from pathlib import Path

# The split-KV attention kernels, by their unqualified names (namespaces may change around them):
# over bf16/fp16 caches, and over the FP8 caches; then their gather modes (sparse decoding).
MAIN_KERNEL = "dapple_fwd_splitkv_mla_kernel"
FP8_KERNEL = "dapple_fwd_splitkv_mla_fp8_kernel"
SPARSE_KERNEL = "dapple_fwd_sparse_mla_kernel"
SPARSE_FP8_KERNEL = "dapple_fwd_sparse_mla_fp8_kernel"
ATTENTION_KERNELS = (MAIN_KERNEL, FP8_KERNEL, SPARSE_KERNEL, SPARSE_FP8_KERNEL)


def find_tool(name: str) -> str | None:
    for directory in (Path(sysconfig.get_paths()["purelib"]) / "nvidia" / "cu13" / "bin",
                      Path("/usr/local/cuda/bin")):
        if (directory / name).is_file():
            return str(directory / name)
    return shutil.which(name)


def tool(name: str) -> str:
    found = find_tool(name)
    if not found:
        sys.exit(f"{name} not found: install the pinned nvidia-cuda-{name} wheel (make venv)")
    return found


def run(*command: str, cwd: Path | None = None) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True, cwd=cwd).stdout


def demangle(names: list[str]) -> dict[str, str]:
    out = run("c++filt", *names).splitlines() if names else []
    return dict(zip(names, out))


def short_name(name: str) -> str:
    """Readable kernel name without namespaces: `kernel<traits<bf16, 512>, kOverlapped, kRows, false>`."""
    # The schedule and the page mode as the emulator spells them: c++filt writes an enumerator as
    # its cast value.
    enums = {"Schedule": ("kSerial", "kOverlapped"), "PageMode": ("kWholeBlocks", "kRows")}
    name = re.sub(r"\((?:\w+::)*(Schedule|PageMode)\)(\d)",
                  lambda m: m.group(1) + "::" + enums[m.group(1)][int(m.group(2))], name)
    name = re.sub(r"^void |\(.*\)$", "", name)
    name = name.replace("cutlass::bfloat16_t", "bf16").replace("cutlass::half_t", "fp16")
    name = re.sub(r"\b\w+::", "", name)
    name = re.sub(r", SharedStorageMLA<.*>\s*>$", ">", name)
    name = name.replace("Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, ", "traits<")
    return re.sub(r"\blong( int)?\b", "int64", name)


def family(name: str) -> str:
    """Unqualified name without template arguments, from a short or a demangled name."""
    return short_name(name).split("<")[0]


# ---- SASS -------------------------------------------------------------------------------------

PREDICATE = re.compile(r"!?U?P(\d|T)$")
REGISTER = re.compile(r"(U?R)(\d+|Z)$")


class Instruction(typing.NamedTuple):
    address: int
    guard: str  # "" (always), "@P0", "@!UP1", "@!PT" (never: a scheduling filler)
    opcode: str  # with modifiers: "LDGSTS.E.BYPASS.LTC128B.128"
    operands: tuple[str, ...]  # ".reuse" flags removed

    @property
    def base(self) -> str:
        return self.opcode.split(".")[0]

    @property
    def never(self) -> bool:
        return self.guard == "@!PT"

    @property
    def conditional(self) -> bool:
        # BRA.DIV branches when the warp has diverged.
        return self.guard not in ("", "@PT") or self.opcode.startswith("BRA.DIV")

    @property
    def target(self) -> int | None:
        """Destination of a direct branch."""
        if self.base != "BRA" or self.never:
            return None
        return next(int(op, 16) for op in reversed(self.operands) if re.fullmatch(r"0x[0-9a-f]+", op))

    @property
    def ends_flow(self) -> bool:
        """No fall-through to the next instruction."""
        return not self.conditional and self.base in ("BRA", "EXIT", "RET", "BRX", "JMP", "JMX", "BPT")


SASS_LINE = re.compile(r"\s*/\*([0-9a-f]{4,})\*/\s+(@!?U?P(?:\d|T)\s+)?([A-Z][A-Za-z0-9_.]*)\s*([^;]*);")


def parse_sass(text: str) -> dict[str, list[Instruction]]:
    """Instructions of every function of a cuobjdump -sass listing, by mangled name."""
    functions: dict[str, list[Instruction]] = {}
    current = None
    for line in text.splitlines():
        if match := re.match(r"\s*Function : (\S+)", line):
            current = functions.setdefault(match.group(1), [])
        elif current is not None and (match := SASS_LINE.match(line)):
            address, guard, opcode, operands = match.groups()
            ops = tuple(op.strip().replace(".reuse", "") for op in operands.split(",") if op.strip())
            current.append(Instruction(int(address, 16), (guard or "").strip(), opcode, ops))
    return functions


@functools.lru_cache(maxsize=None)
def sass(binary: Path) -> dict[str, list[Instruction]]:
    return parse_sass(run(tool("cuobjdump"), "-sass", str(binary)))


# ---- control flow -----------------------------------------------------------------------------

class Loop:
    def __init__(self, header: int, blocks: frozenset[int], latches: frozenset[int]):
        self.header = header  # block index
        self.blocks = blocks
        self.latches = latches  # blocks with an edge back to the header
        self.children: list[Loop] = []


class ControlFlow:
    """Basic blocks, edges, dominators and natural loops of one function."""

    def __init__(self, instructions: list[Instruction]):
        self.instructions = instructions
        index = {instr.address: i for i, instr in enumerate(instructions)}
        leaders = {0}
        for i, instr in enumerate(instructions):
            if instr.target is not None:
                leaders.add(index[instr.target])
            if instr.target is not None or instr.ends_flow or instr.base == "EXIT":
                leaders.add(i + 1)
        starts = sorted(s for s in leaders if s < len(instructions))
        self.blocks = [range(s, e) for s, e in zip(starts, starts[1:] + [len(instructions)])]
        block_of = {s: b for b, s in enumerate(starts)}
        self.succ: list[list[int]] = []
        for b, block in enumerate(self.blocks):
            last = instructions[block[-1]]
            out = []
            if last.target is not None:
                out.append(block_of[index[last.target]])
            if not last.ends_flow and b + 1 < len(self.blocks):
                out.append(b + 1)
            self.succ.append(out)
        self.reachable = self._reachable()
        self.dominators = self._dominators()
        self.loops = self._loops()

    def _reachable(self) -> set[int]:
        seen, stack = {0}, [0]
        while stack:
            for s in self.succ[stack.pop()]:
                if s not in seen:
                    seen.add(s)
                    stack.append(s)
        return seen

    def _dominators(self) -> dict[int, set[int]]:
        nodes = sorted(self.reachable)
        preds = {b: [p for p in nodes if b in self.succ[p]] for b in nodes}
        dom = {b: set(nodes) for b in nodes}
        dom[0] = {0}
        changed = True
        while changed:
            changed = False
            for b in nodes[1:]:
                new = {b} | set.intersection(*(dom[p] for p in preds[b])) if preds[b] else {b}
                if new != dom[b]:
                    dom[b], changed = new, True
        return dom

    def _loops(self) -> list[Loop]:
        """Natural loops, one per header, nested by containment; the outermost ones returned."""
        bodies: dict[int, set[int]] = {}
        latches: dict[int, set[int]] = collections.defaultdict(set)
        for u in self.reachable:
            for h in self.succ[u]:
                if h in self.dominators[u]:
                    body = bodies.setdefault(h, {h})
                    latches[h].add(u)
                    stack = [u]
                    while stack:
                        n = stack.pop()
                        if n not in body:
                            body.add(n)
                            stack.extend(p for p in self.reachable if n in self.succ[p])
        loops = sorted((Loop(h, frozenset(b), frozenset(latches[h])) for h, b in bodies.items()),
                       key=lambda loop: len(loop.blocks))
        outermost = []
        for i, loop in enumerate(loops):
            parent = next((outer for outer in loops[i + 1:] if loop.blocks < outer.blocks), None)
            (parent.children if parent else outermost).append(loop)
        return outermost

    def all_loops(self) -> list[Loop]:
        out, stack = [], list(self.loops)
        while stack:
            loop = stack.pop()
            out.append(loop)
            stack.extend(loop.children)
        return out

    def loop_instructions(self, loop: Loop) -> list[Instruction]:
        return [self.instructions[i] for b in sorted(loop.blocks) for i in self.blocks[b]]


# ---- instruction classes ----------------------------------------------------------------------

CATEGORIES = ["HGMMA", "MUFU", "FMUL/FFMA/FADD", "integer", "uniform", "LDGSTS", "LDS/STS", "BAR", "other"]
INTEGER = {"IMAD", "IMUL", "IADD", "IADD3", "VIADD", "VIADDMNMX", "VIMNMX", "IMNMX", "IABS", "ISETP", "LEA",
           "LOP", "LOP3", "SHF", "SHL", "SHR", "SEL", "PRMT", "POPC", "FLO", "BREV", "BMSK", "SGXT", "IDP"}
SHARED = {"LDS", "STS", "LDSM", "STSM"}


def category(instr: Instruction) -> str:
    base = instr.base
    if instr.never:
        return "other"
    if base in ("HGMMA", "MUFU", "LDGSTS", "BAR"):
        return base
    if base in ("FMUL", "FFMA", "FADD"):
        return "FMUL/FFMA/FADD"
    if base in INTEGER:
        return "integer"
    if base.startswith("U"):
        return "uniform"
    if base in SHARED:
        return "LDS/STS"
    return "other"


def access_bytes(instr: Instruction) -> int:
    """Bytes one thread moves with a shared-memory access or an asynchronous copy."""
    widths = {"128": 16, "64": 8, "U16": 2, "S16": 2, "U8": 1, "S8": 1}
    return next((widths[m] for m in reversed(instr.opcode.split(".")) if m in widths), 4)


def is_register_load(instr: Instruction) -> bool:
    """A 16-byte global load into registers: cache bytes a key loader stages there, not in shared
    memory (the kernels' other global loads are page-table entries, scales and lengths)."""
    return instr.base == "LDG" and access_bytes(instr) == 16


def hgmma_shape(instr: Instruction) -> tuple[int, int, int, str, bool]:
    """(M, N, K, input type, A from shared memory) of a warpgroup MMA."""
    fields = instr.opcode.split(".")
    m, n, k = (int(x) for x in fields[1].split("x"))
    element = fields[3] if len(fields) > 3 and fields[3] in ("BF16", "E4M3", "E5M2", "TF32") else "F16"
    return m, n, k, element, instr.operands[1].startswith("gdesc")


def instruction_counts(instr: Instruction) -> collections.Counter:
    counts = collections.Counter(total=1)
    counts[category(instr)] += 1
    if instr.base in ("LDL", "STL"):
        counts["LDL/STL"] += 1
    if instr.never:
        return counts
    if instr.base == "HGMMA":
        m, n, k, element, a_shared = hgmma_shape(instr)
        counts[f"HGMMA.{m}x{n}x{k}.{element}.{'SS' if a_shared else 'RS'}"] += 1
    elif instr.base == "LDGSTS":
        counts["bytes.LDGSTS"] += access_bytes(instr)
    elif is_register_load(instr):
        counts["bytes.LDG.128"] += access_bytes(instr)
    elif instr.base in ("LDS", "STS"):
        counts["bytes.LDS/STS"] += access_bytes(instr)
    return counts


# ---- branch resolution ------------------------------------------------------------------------
# The comparisons of ISETP by their SASS names.
RELATIONS = {"LT": operator.lt, "LE": operator.le, "GT": operator.gt, "GE": operator.ge, "EQ": operator.eq,
             "NE": operator.ne}
# Values are affine in what a register held when the current loop iteration started:
# ("const", c) or (name, c) = (entry value of `name`) + c; None is unknown.

def operand_value(state: dict, op: str):
    if op in ("RZ", "URZ"):
        return ("const", 0)
    if re.fullmatch(r"-?0x[0-9a-f]+|-?\d+", op):
        # 32-bit immediates are two's complement: VIADD R, R, 0xffffffff steps by -1.
        value = int(op, 0)
        return ("const", value - 2**32 if 2**31 <= value < 2**32 else value)
    if REGISTER.fullmatch(op):
        return state.get(op, (op, 0))
    if re.fullmatch(r"c\[0x[0-9a-f]+\]\[0x[0-9a-f]+\]", op):
        return (op, 0)  # constant bank: invariant
    return None


def affine_sum(values):
    if any(v is None for v in values):
        return None
    names = [v[0] for v in values if v[0] != "const"]
    if len(names) > 1:
        return None
    return (names[0] if names else "const", sum(v[1] for v in values))


def written(instr: Instruction) -> list[str]:
    """Registers and predicates an instruction may write (leading operands)."""
    ops = [op.lstrip("!") for op in instr.operands]
    if not ops or not (REGISTER.fullmatch(ops[0]) or PREDICATE.fullmatch(ops[0])):
        return []
    if instr.base == "VOTE":  # VOTE.ALL Rd, Pd, Ps or VOTE.ALL Pd, Ps
        return ops[:2] if REGISTER.fullmatch(ops[0]) else ops[:1]
    out = [ops[0]]
    setp = instr.base in ("ISETP", "UISETP", "FSETP", "DSETP", "HSETP2", "PLOP3", "UPLOP3", "PSETP")
    if len(ops) > 1 and (PREDICATE.fullmatch(ops[1]) or (PREDICATE.fullmatch(ops[0]) and not setp)):
        out.append(ops[1])
    wide = 4 if ".128" in instr.opcode else 2 if re.search(r"\.64|WIDE", instr.opcode) or instr.base == "CS2R" else 1
    if instr.base == "HGMMA":
        wide = hgmma_shape(instr)[1] // 2
    for op in list(out):
        if (match := REGISTER.fullmatch(op)) and match.group(2) != "Z":
            out += [f"{match.group(1)}{int(match.group(2)) + i}" for i in range(1, wide)]
    return out


def evaluate(state: dict, instr: Instruction) -> None:
    """Updates the affine register state and the predicate definitions with one instruction."""
    targets = written(instr)
    value = None
    ops = instr.operands
    if not instr.conditional and targets:
        base, mods = instr.base, instr.opcode.split(".")[1:]
        sources = [op for op in ops[1:] if not PREDICATE.fullmatch(op.lstrip("!"))]
        if base in ("MOV", "UMOV") or (base == "IMAD" and mods[:1] == ["MOV"]):
            value = operand_value(state, sources[-1])
        elif base in ("IADD3", "UIADD3", "VIADD", "IADD") and "X" not in mods and "64" not in mods:
            value = affine_sum([operand_value(state, op) for op in sources])
        elif base == "IMAD" and mods[:1] == ["IADD"]:
            value = affine_sum([operand_value(state, sources[0]), operand_value(state, sources[2])])
        elif base in ("ISETP", "UISETP") and ops[-1] in ("PT", "UPT") and "AND" in mods:
            value = ("cmp", next(m for m in mods if m in ("LT", "LE", "GT", "GE", "EQ", "NE")),
                     operand_value(state, ops[2]), operand_value(state, ops[3]))
        elif base == "VOTE":
            value = ("vote", mods[0])
        elif base in ("PLOP3", "UPLOP3") and ops[5:7] == ("0x80", "0x0"):
            inputs = [op for op in ops[2:5] if op not in ("PT", "UPT")]
            if len(inputs) == 1:
                source = state.get(inputs[0].lstrip("!"), ("pred", inputs[0].lstrip("!")))
                value = ("not", source) if inputs[0].startswith("!") else source
    for i, target in enumerate(targets):
        state[target] = value if i == 0 else None


class Resolver:
    """Decides the direction of a loop's branches in its steady state: an iteration far from the
    loop's first and last one. A branch is resolved when its predicate compares an iteration
    counter (a register the loop steps by a constant): with a constant (only the first iterations
    differ), with the bound of the loop's own exit test (only the last ones differ), or with a
    run-time value such as the number of masked key blocks (`bounded`: the steady state is past it,
    and the iterations before it are the loop's worst case)."""

    def __init__(self, flow: ControlFlow, loop: Loop):
        self.flow, self.loop = flow, loop
        inner = set().union(*(child.blocks for child in loop.children)) if loop.children else set()
        self.entry_state: dict[int, dict] = {}  # state at each child loop's header
        self.branch_state: dict[int, dict] = {}  # state at each of the loop's own block ends
        # A block starts from the states its predecessors in the iteration end with (back edges, to
        # a dominator, not followed), a register keeping its value where they all agree on it: a
        # write on some paths only holds on none after them, a sibling branch's not at all.
        preds = {b: [p for p in loop.blocks if b in flow.succ[p] and b not in flow.dominators[p]]
                 for b in loop.blocks}
        ends: dict[int, dict] = {}
        pending = set(loop.blocks)
        while pending:
            b = min(x for x in pending if all(p in ends for p in preds[x]))
            pending.discard(b)
            ins = [ends[p] for p in preds[b]]
            missing = object()
            state = {}
            for name in set().union(*ins) if ins else ():
                values = [s.get(name, missing) for s in ins]
                if any(v != values[0] for v in values):
                    state[name] = None
                elif values[0] is not missing:
                    state[name] = values[0]
            if any(b == child.header for child in loop.children):
                self.entry_state[b] = dict(state)
            for i in flow.blocks[b]:
                instr = flow.instructions[i]
                evaluate(state, instr)
                if b in inner:
                    state.update(dict.fromkeys(written(instr)))
            ends[b] = state
            self.branch_state[b] = dict(state)
            if b in loop.latches:
                self.latch_state = dict(state)
        self.steps = {name: v[1] for name, v in self.latch_state.items()
                      if v is not None and v[0] == name and isinstance(v[1], int) and v[1] != 0}
        self.exit_bounds = {}
        for latch in loop.latches:
            test = self.comparison(latch)
            if test:
                _, counter, bound = test
                self.exit_bounds[counter[0]] = bound

    def predicate(self, block: int):
        last = self.flow.instructions[self.flow.blocks[block][-1]]
        name = last.guard.lstrip("@")
        negated = name.startswith("!")
        value = self.branch_state[block].get(name.lstrip("!"))
        while value is not None and value[0] == "not":
            value, negated = value[1], not negated
        return value, negated

    def on_vote(self, block: int) -> bool:
        """Whether the branch ending `block` follows a warp vote: data, not the iteration, decides it."""
        value, _ = self.predicate(block)
        return value is not None and value[0] == "vote"

    def comparison(self, block: int):
        """(relation with the counter on the left, counter, other side) of a block's branch."""
        value, _ = self.predicate(block)
        if value is None or value[0] != "cmp":
            return None
        _, relation, a, b = value
        flip = {"LT": "GT", "LE": "GE", "GT": "LT", "GE": "LE", "EQ": "EQ", "NE": "NE"}
        if a is not None and a[0] in self.steps and (b is None or b[0] not in self.steps):
            return relation, a, b
        if b is not None and b[0] in self.steps and (a is None or a[0] not in self.steps):
            return flip[relation], b, a
        return None

    def resolve(self, block: int) -> tuple[bool | None, bool]:
        """Whether the conditional branch ending `block` is taken in the steady state (None: not a
        counter comparison), and whether the comparison is with a run-time bound."""
        test = self.comparison(block)
        if test is None or test[2] is None:
            return None, False
        relation, counter, other = test
        step = self.steps[counter[0]]
        exit_bound = self.exit_bounds.get(counter[0])
        bounded = other[0] != "const" and (exit_bound is None or exit_bound[0] != other[0])
        # Sign of counter - other: past a constant or a run-time bound, short of the exit bound.
        sign = (1 if step > 0 else -1) * (1 if other[0] == "const" or bounded else -1)
        holds = {"LT": sign < 0, "LE": sign < 0, "GT": sign > 0, "GE": sign > 0, "EQ": False, "NE": True}[relation]
        return holds != self.predicate(block)[1], bounded

    def trip_count(self, child: Loop, limit: int = 1 << 16) -> int | None:
        """Iterations of a child loop whose counter starts at a constant and is tested against a
        constant, else None."""
        inner = Resolver(self.flow, child)
        if len(child.latches) != 1:
            return None
        latch = next(iter(child.latches))
        test = inner.comparison(latch)
        if test is None or test[2] is None or test[2][0] != "const":
            return self.run_trip_count(child, latch)
        relation, (counter, offset), (_, bound) = test
        start = self.entry_state[child.header].get(counter, (counter, 0))
        if start is None or start[0] != "const":
            return None
        _, negated = inner.predicate(latch)
        last = self.flow.instructions[self.flow.blocks[latch][-1]]
        back_is_taken = last.target == self.flow.instructions[self.flow.blocks[child.header].start].address
        for i in range(limit):
            v = start[1] + i * inner.steps[counter] + offset
            if (RELATIONS[relation](v, bound) != negated) != back_is_taken:
                return i + 1
        return None

    def run_trip_count(self, child: Loop, latch: int, limit: int = 64) -> int | None:
        """Iterations of a one-block child loop run on the constants its registers hold at its
        header, for a counter that is no affine step (a loop of two iterations whose body sets its
        counter to the second one's value), else None."""
        if child.blocks != {latch} or child.header != latch:
            return None
        state = dict(self.entry_state[child.header])
        last = self.flow.instructions[self.flow.blocks[latch][-1]]
        back_is_taken = last.target == self.flow.instructions[self.flow.blocks[latch].start].address
        name = last.guard.lstrip("@")
        for i in range(limit):
            for k in self.flow.blocks[latch]:
                evaluate(state, self.flow.instructions[k])
            value = state.get(name.lstrip("!"))
            if value is None or value[0] != "cmp" or any(v is None or v[0] != "const" for v in value[2:]):
                return None
            _, relation, (_, a), (_, b) = value
            if (RELATIONS[relation](a, b) != name.startswith("!")) != back_is_taken:
                return i + 1
            state = {k: v for k, v in state.items() if v is not None and v[0] == "const"}
        return None


# ---- per-iteration paths ----------------------------------------------------------------------

class IterationPath(typing.NamedTuple):
    counts: collections.Counter  # per warp, along the path, inner loops times their trip counts
    open_branches: int  # branches inside the loop that could not be resolved (longer side taken)
    notes: list[str]
    instructions: list  # the path itself, in order from the loop header, inner loops repeated


def iteration_path(flow: ControlFlow, loop: Loop, worst: bool) -> IterationPath:
    """The longest path from the loop header around to the header again, every branch the
    resolver decides taking its steady-state direction (see `Resolver`)."""
    resolver = Resolver(flow, loop)
    child_of = {b: child for child in loop.children for b in child.blocks}
    notes: list[str] = []
    open_branches = 0
    node_counts: dict = {}
    node_instructions: dict = {}
    successors: dict = {}
    for b in loop.blocks:
        node = child_of.get(b, b)
        if node in node_counts:
            continue
        if isinstance(node, Loop):
            inner = iteration_path(flow, node, worst)
            trips = resolver.trip_count(node)
            if trips is None:
                notes.append("an inner loop of unknown trip count counted once")
            else:
                notes.append(f"inner loop x{trips}")
            open_branches += inner.open_branches
            notes += inner.notes
            node_counts[node] = collections.Counter({k: v * (trips or 1) for k, v in inner.counts.items()})
            node_instructions[node] = inner.instructions * (trips or 1)
            edges = {s for blk in node.blocks for s in flow.succ[blk] if s not in node.blocks}
        else:
            node_instructions[node] = [flow.instructions[i] for i in flow.blocks[b]]
            node_counts[node] = sum((instruction_counts(i) for i in node_instructions[node]), collections.Counter())
            edges = list(flow.succ[b])
            last = flow.instructions[flow.blocks[b][-1]]
            if len(edges) == 2 and last.target is not None:
                taken, bounded = resolver.resolve(b)
                if taken is None and resolver.on_vote(b):
                    notes.append("warp-vote branches on their longer side")
                elif taken is None and all(s in loop.blocks for s in edges):
                    open_branches += 1
                elif taken is not None and not (worst and bounded):
                    edges = [edges[0]] if taken else [edges[1]]
        successors[node] = [s for s in edges if s in loop.blocks]

    best: dict = {}

    def longest(node, active=frozenset()):
        if node in best:
            return best[node]
        if node in active:
            raise ValueError("irreducible loop body")
        options = []
        for s in successors[node]:
            if s == loop.header:
                options.append((collections.Counter(), []))
            else:
                tail = longest(child_of.get(s, s), active | {node})
                if tail is not None:
                    options.append(tail)
        if not options:
            best[node] = None
        else:
            counts, instructions = max(options, key=lambda option: option[0]["total"])
            best[node] = node_counts[node] + counts, node_instructions[node] + instructions
        return best[node]

    path = longest(loop.header)
    if path is None:
        raise ValueError("no path around the loop")
    return IterationPath(path[0], open_branches, sorted(set(notes)), path[1])


class KeyBlockLoop(typing.NamedTuple):
    role: str  # "scores" (warpgroup 0) or "copies" (warpgroup 1)
    steady: IterationPath
    worst: IterationPath
    local_accesses: int  # LDL/STL anywhere in the loop, inner loops included


def key_block_loops(instructions: list[Instruction]) -> list[KeyBlockLoop]:
    """The key-block loops of an attention kernel: the innermost loops that issue warpgroup MMAs.
    The one that also issues the asynchronous copies is warpgroup 1's, the one with the score
    product (64-column MMAs from shared memory) warpgroup 0's."""
    flow = ControlFlow(instructions)
    out = []
    for loop in flow.all_loops():
        body = flow.loop_instructions(loop)
        if not any(i.base == "HGMMA" for i in body):
            continue
        if any(i.base == "HGMMA" for child in loop.children for i in flow.loop_instructions(child)):
            continue
        if any(i.base == "LDGSTS" for i in body):
            role = "copies"
        elif any(i.base == "HGMMA" and hgmma_shape(i)[4] for i in body):
            role = "scores"
        else:
            role = "other"
        out.append(KeyBlockLoop(role, iteration_path(flow, loop, False), iteration_path(flow, loop, True),
                                sum(i.base in ("LDL", "STL") for i in body)))
    return sorted(out, key=lambda loop: loop.role, reverse=True)


def local_accesses_in_loops(instructions: list[Instruction]) -> int:
    """LDL/STL instructions inside any loop of the function."""
    flow = ControlFlow(instructions)
    blocks = set().union(*(loop.blocks for loop in flow.loops)) if flow.loops else set()
    return sum(flow.instructions[i].base in ("LDL", "STL") for b in blocks for i in flow.blocks[b])


# ---- warpgroup MMA register windows -------------------------------------------------------------
# An HGMMA reads its A registers and writes its accumulators asynchronously until a
# WARPGROUP.DEPBAR retires its group (the last HGMMA of a group carries gsb0, the commit). No other
# instruction may touch them in between. ptxas itself waits before an access it sees inside the
# window, so in its output such an access shows after an extra wait and before the one the source
# placed: the window of a chain runs to the last wait that retires it before the next chain starts.

def register_span(op: str, width: int) -> list[str]:
    """The vector registers of an operand that names `width` consecutive registers from its first."""
    match = re.fullmatch(r"[-|!~]*R(\d+)(?:\.\w+)*\|?", op)
    return [f"R{int(match.group(1)) + i}" for i in range(width)] if match else []


def mma_registers(instr: Instruction) -> tuple[frozenset[str], frozenset[str]]:
    """(accumulators, A registers) of an HGMMA: N / 2 accumulators of 32 bits, four A registers."""
    n = hgmma_shape(instr)[1]
    acc = frozenset(register_span(instr.operands[0], n // 2))
    a = frozenset(register_span(instr.operands[1], 4))
    return acc, a


def touched_registers(instr: Instruction) -> set[str]:
    """Vector registers an instruction reads or writes (an over-approximation of vector widths)."""
    if instr.base == "HGMMA":
        acc, a = mma_registers(instr)
        return set(acc | a)
    mods = instr.opcode.split(".")[1:]
    width = 4 if "128" in mods else 2 if "64" in mods or "F64" in mods or instr.base in DOUBLE else 1
    if instr.base in ("LDSM", "STSM"):
        width = int(mods[-1]) if mods[-1] in ("2", "4") else 1
    out: set[str] = set()
    for k, op in enumerate(instr.operands):
        for address in re.findall(r"\[([^\]]*)\]", op):
            for reg, wide in re.findall(r"\bR(\d+)(\.64)?", address):
                out.update(register_span(f"R{reg}", 2 if wide else 1))
        if "[" in op:
            continue
        w = width
        if instr.base == "IMAD" and "WIDE" in mods:
            w = 2 if k in (0, 3) else 1
        elif instr.base == "CS2R":
            w = 1 if "32" in mods else 2
        out.update(register_span(op, w))
    return out


DOUBLE = {"DADD", "DMUL", "DFMA", "DSETP", "DMNMX"}


class Hazard(typing.NamedTuple):
    mma: int  # address of the HGMMA
    access: int  # address of the instruction that touches its registers inside its window
    registers: tuple[str, ...]


def mma_hazards(instructions: list[Instruction]) -> list[Hazard]:
    """Instructions that read or write an HGMMA's accumulators or A registers between the HGMMA and
    the last WARPGROUP.DEPBAR that retires it (before a WARPGROUP.ARRIVE or HGMMA starts another
    chain). Another HGMMA of the same chain accumulating into the same registers is no hazard."""
    flow = ControlFlow(instructions)
    block_of = {i: b for b, block in enumerate(flow.blocks) for i in block}

    def successors(i: int) -> list[int]:
        block = flow.blocks[block_of[i]]
        return [i + 1] if i + 1 < block.stop else [flow.blocks[s].start for s in flow.succ[block_of[i]]]

    out = []
    for start, mma in enumerate(instructions):
        if mma.base != "HGMMA" or mma.never:
            continue
        acc, a = mma_registers(mma)
        guarded = acc | a
        # States: (position, committed, groups committed after this one, retired).
        first = (start + 1, "gsb0" in mma.operands, 0, False)
        seen, stack, edges = {first}, [first], collections.defaultdict(set)
        accesses, waits = {}, set()
        while stack:
            state = stack.pop()
            i, committed, newer, retired = state
            instr = instructions[i]
            if not instr.never:
                if instr.base == "HGMMA":
                    if retired:
                        continue  # the next chain
                    acc_j, a_j = mma_registers(instr)
                    touched = (acc_j & a) | (a_j & acc) | (acc_j & acc if acc_j != acc else frozenset())
                    if "gsb0" in instr.operands:
                        committed, newer = True, newer + (1 if committed else 0)
                else:
                    touched = touched_registers(instr) & guarded
                if touched:
                    accesses[state] = touched
                if instr.opcode.startswith("WARPGROUP.DEPBAR") and not instr.conditional:
                    if retired or (committed and newer >= int(instr.operands[-1], 0)):
                        retired = True
                        waits.add(state)
                elif instr.opcode == "WARPGROUP.ARRIVE" and retired:
                    continue
                if instr.base == "EXIT" and not instr.conditional:
                    continue
            for j in successors(i):
                nxt = (j, committed, min(newer, 8), retired)
                edges[nxt].add(state)
                if nxt not in seen:
                    seen.add(nxt)
                    stack.append(nxt)
        # Accesses from which a retiring wait follows, or that come before the group retires.
        before_wait, stack = set(waits), list(waits)
        while stack:
            for p in edges[stack.pop()]:
                if p not in before_wait:
                    before_wait.add(p)
                    stack.append(p)
        for state, touched in accesses.items():
            if not state[3] or state in before_wait:
                out.append(Hazard(mma.address, instructions[state[0]].address, tuple(sorted(touched))))
    return sorted(set(out))


# ---- kernels of a build -------------------------------------------------------------------------

def kernel_names(binary: Path) -> dict[str, str]:
    """Mangled name -> short name of every function of the binary, in natural order."""
    names = demangle(sorted(sass(binary)))
    natural = lambda m: [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", short_name(names[m]))]
    return {m: short_name(names[m]) for m in sorted(names, key=natural)}


def main_kernels(binary: Path) -> dict[str, str]:
    """The attention kernels of both families (their key-block loops), mangled name -> short name."""
    return {m: n for m, n in kernel_names(binary).items() if family(n) in ATTENTION_KERNELS}


def report_binaries(build_dir: Path) -> list[Path]:
    listing = build_dir / "report_binaries.txt"
    return [Path(p) for p in listing.read_text().split("\n") if p.strip()]
