// Checks of the agent scripts exactly as the daemon embeds them (dumped by glasshand-agent-scripts-dump):
// the PowerShell grammar accepts every file; the command table covers every operation the daemon sends
// and each handler reads exactly the parameters the daemon writes; the handshake, the capability list and
// the snapshot depth agree with the daemon; the C# inside the scripts compiles as C# 5 (what Windows
// PowerShell 5.1 compiles) and its channel framing and JSON writer pass their unit tests under mono; and
// the shared fixtures under tests/peers/fixtures/agent are what the scripts' emitting code writes.
//
// usage: node check_scripts.mjs NODE-PACKAGES-DIR DUMP-DIR FIXTURES-DIR WORK-DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [packagesDir, dumpDir, fixturesDir, workDir] = process.argv.slice(2);
if (!workDir) {
  console.error('usage: node check_scripts.mjs NODE-PACKAGES-DIR DUMP-DIR FIXTURES-DIR WORK-DIR');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(packagesDir, 'package.json'));
const { Parser, Language } = require('web-tree-sitter');

const CAPABILITIES = ['snapshot', 'click', 'select', 'toggle', 'expand', 'collapse', 'context_menu', 'focus',
  'get', 'fill', 'clear', 'scroll', 'window', 'run', 'wait_for', 'status'];
const SCRIPT_FILES = ['agent.ps1', 'lib/types.ps1', 'lib/snapshot.ps1', 'lib/selectors.ps1', 'lib/actions.ps1',
  'lib/dvc.ps1'];

await Parser.init();
const language = await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
const parser = new Parser();
parser.setLanguage(language);

const ops = JSON.parse(fs.readFileSync(path.join(dumpDir, 'ops.json'), 'utf8'));
const scripts = SCRIPT_FILES.map((name) => {
  const text = fs.readFileSync(path.join(dumpDir, 'scripts', name), 'utf8');
  return { name, text, tree: parser.parse(text) };
});
fs.mkdirSync(workDir, { recursive: true });

// ---------------------------------------------------------------------------------------------------
// Tree helpers

function* walk(node) {
  yield node;
  for (const child of node.namedChildren) yield* walk(child);
}

function problems(tree) {
  const found = [];
  (function visit(node) {
    if (node.isError || node.isMissing) {
      found.push(`${node.isMissing ? 'missing ' + node.type : 'syntax error'} at ` +
        `${node.startPosition.row + 1}:${node.startPosition.column + 1}`);
      return;
    }
    for (const child of node.children) visit(child);
  })(tree.rootNode);
  return found;
}

// Text of a string literal node without its quotes ('x', "x"); null for anything else.
function stringValue(node) {
  const literal = [...walk(node)].find((n) => n.type === 'verbatim_string_characters' ||
    n.type === 'expandable_string_literal');
  if (!literal) return null;
  return literal.text.slice(1, -1);
}

// Every function of every script: name -> {script, body}.
const functions = new Map();
for (const script of scripts) {
  for (const node of walk(script.tree.rootNode)) {
    if (node.type !== 'function_statement') continue;
    const name = node.namedChildren.find((c) => c.type === 'function_name').text;
    assert.ok(!functions.has(name), `function ${name} is defined twice`);
    functions.set(name, { script: script.name, node });
  }
}

function functionNode(name) {
  const entry = functions.get(name);
  assert.ok(entry, `function ${name} is not defined in any script`);
  return entry.node;
}

// Names of the commands a node invokes.
function commandNames(node) {
  return [...walk(node)].filter((n) => n.type === 'command_name').map((n) => n.text);
}

// The function and every script function it calls, transitively.
function callClosure(name) {
  const seen = new Set();
  const pending = [name];
  while (pending.length) {
    const next = pending.pop();
    if (seen.has(next)) continue;
    seen.add(next);
    for (const called of commandNames(functionNode(next))) {
      if (functions.has(called)) pending.push(called);
    }
  }
  return seen;
}

// Parameter names a function reads with Get-ParamValue (the first argument after the params variable).
function paramsRead(name) {
  const names = new Set();
  for (const node of walk(functionNode(name))) {
    if (node.type !== 'command') continue;
    const command = node.namedChildren.find((c) => c.type === 'command_name');
    if (!command || command.text !== 'Get-ParamValue') continue;
    const elements = node.namedChildren.find((c) => c.type === 'command_elements');
    const args = elements.namedChildren.filter((c) => c.type !== 'command_argument_sep');
    assert.ok(args[0]?.text === '$Params', `${name}: Get-ParamValue reads from ${args[0]?.text}`);
    const key = stringValue(args[1]);
    assert.ok(key !== null, `${name}: Get-ParamValue with a computed name`);
    names.add(key);
  }
  return names;
}

// Keys of a hash literal node, in order.
function hashKeys(node) {
  const body = node.namedChildren.find((c) => c.type === 'hash_literal_body');
  if (!body) return [];
  return body.namedChildren.filter((c) => c.type === 'hash_entry')
    .map((e) => e.namedChildren.find((c) => c.type === 'key_expression').text);
}

// The hash literal that an expression is, through casts such as [ordered] and the grammar's wrappers.
function directHash(node) {
  let at = node;
  while (at) {
    if (at.type === 'hash_literal_expression') return at;
    if (at.type === 'cast_expression') {
      at = at.namedChildren[at.namedChildren.length - 1];
    } else if (at.namedChildren.length === 1) {
      at = at.namedChildren[0];
    } else {
      return null;
    }
  }
  return null;
}

// The tables a function builds: every hash literal alone, and for a variable assigned a hash literal
// that literal's keys (always written) followed by the keys later set as $variable['key'] (optional).
function tablesBuilt(name) {
  const tables = [];
  const byVariable = new Map();
  for (const node of walk(functionNode(name))) {
    if (node.type === 'hash_literal_expression') {
      tables.push({ always: hashKeys(node), optional: [] });
    }
    if (node.type !== 'assignment_expression') continue;
    const [left, , right] = node.namedChildren;
    const target = [...walk(left)].find((n) => n.type === 'element_access' || n.type === 'variable');
    if (target?.type === 'variable') {
      const literal = directHash(right);
      if (literal) {
        const table = { always: hashKeys(literal), optional: [] };
        byVariable.set(target.text, table);
        tables.push(table);
      }
    } else if (target?.type === 'element_access') {
      const variable = target.namedChildren.find((c) => c.type === 'variable');
      const key = stringValue(target.namedChildren[target.namedChildren.length - 1]);
      const table = variable && byVariable.get(variable.text);
      if (table && key !== null) table.optional.push(key);
    }
  }
  return tables;
}

// Whether the keys of an emitted object are what one of the function's tables writes, in its order.
function emittedBy(keys, name) {
  const tables = tablesBuilt(name);
  return tables.some(({ always, optional }) => {
    if (keys.length < always.length || always.some((k, i) => keys[i] !== k)) return false;
    let at = 0;
    for (const key of keys.slice(always.length)) {
      at = optional.indexOf(key, at);
      if (at < 0) return false;
      at += 1;
    }
    return true;
  });
}

// The command table of the main loop: command -> handler function.
function commandTable() {
  const table = new Map();
  let hasDefault = null;
  for (const node of walk(functionNode('Invoke-AgentCommand'))) {
    if (node.type !== 'switch_clause') continue;
    const condition = node.namedChildren.find((c) => c.type === 'switch_clause_condition');
    const block = node.namedChildren.find((c) => c.type === 'statement_block');
    if (condition.text === 'default') {
      hasDefault = block.text;
      continue;
    }
    const handlers = commandNames(block);
    assert.equal(handlers.length, 1, `clause ${condition.text} calls ${handlers.join(', ')}`);
    table.set(stringValue(condition), handlers[0]);
  }
  return { table, defaultClause: hasDefault };
}

// The string values of the array assigned to a script variable ($script:Name = @(...)).
function scriptArray(scriptName, variable) {
  const script = scripts.find((s) => s.name === scriptName);
  for (const node of walk(script.tree.rootNode)) {
    if (node.type !== 'assignment_expression') continue;
    const [left, , right] = node.namedChildren;
    if (left.text !== variable) continue;
    return [...walk(right)].filter((n) => n.type === 'string_literal').map(stringValue);
  }
  assert.fail(`${variable} is not assigned in ${scriptName}`);
}

function scriptNumber(scriptName, pattern) {
  const match = scripts.find((s) => s.name === scriptName).text.match(pattern);
  assert.ok(match, `${scriptName} has no ${pattern}`);
  return Number(match[1]);
}

// ---------------------------------------------------------------------------------------------------
// Grammar

test('every embedded script parses with no syntax error or missing token', () => {
  for (const script of scripts) {
    assert.deepEqual(problems(script.tree), [], script.name);
  }
});

test('the grammar check sees a broken script', () => {
  const agent = scripts[0].text;
  const broken = [
    agent.replace('function Start-Agent {', 'function Start-Agent {{'),
    agent.replace("'snapshot' { return Invoke-Snapshot $Params }", "'snapshot' { return Invoke-Snapshot $Params"),
    agent.replace('-f (Get-Date', '-f (Get-Date ('),
    agent.replace('    try {\n        $script:DvcHandle = Open-DvcChannel', '    try\n        $script:DvcHandle = Open-DvcChannel'),
  ];
  for (const text of broken) {
    assert.notEqual(text, agent);
    assert.notDeepEqual(problems(parser.parse(text)), []);
  }
});

// ---------------------------------------------------------------------------------------------------
// Commands, handshake and limits

test('every operation the daemon sends has a handler, and only those', () => {
  const { table, defaultClause } = commandTable();
  assert.deepEqual([...table.keys()].sort(), Object.keys(ops.ops).sort());
  for (const [command, handler] of table) {
    assert.ok(functions.has(handler), `handler ${handler} of ${command} is not defined`);
  }
  assert.equal(table.get('status'), 'Get-AgentStatus');
  assert.match(defaultClause ?? '', /throw "Unknown command: \$Command"/);
});

test('each handler reads exactly the parameters the daemon writes for its operation', () => {
  const { table } = commandTable();
  for (const [command, handler] of table) {
    const read = new Set();
    for (const name of callClosure(handler)) for (const key of paramsRead(name)) read.add(key);
    assert.deepEqual([...read].sort(), [...ops.ops[command]].sort(), `${command} (${handler})`);
  }
});

test('the handshake announces version 1.1.0, the agent pid and the sixteen capabilities', () => {
  assert.deepEqual(scriptArray('agent.ps1', '$script:Capabilities'), CAPABILITIES);
  assert.deepEqual(Object.keys(ops.ops).sort(), [...CAPABILITIES].sort());
  assert.ok(emittedBy(['type', 'version', 'agent_pid', 'capabilities'], 'Send-DvcHandshake'));
  const send = functionNode('Send-DvcHandshake').text;
  assert.match(send, /type\s*=\s*'handshake'/);
  assert.match(send, /agent_pid\s*=\s*\$PID/);
  assert.match(functionNode('Start-Agent').text,
    /Send-DvcHandshake -Handle \$script:DvcHandle -Version \$script:Version -Capabilities \$script:Capabilities/);
  assert.match(functionNode('Get-AgentStatus').text, /capabilities\s*=\s*\[string\[\]\]\$script:Capabilities/);
});

test('the channel name, message limit and snapshot depth agree with the daemon', () => {
  assert.deepEqual(scriptArray('lib/dvc.ps1', '$script:DvcChannelName'), ['Glasshand::Automation']);
  assert.equal(scriptNumber('lib/dvc.ps1', /\$script:MaxMessageSize = (\d+)/), 1048576);
  const maxDepth = scriptNumber('lib/snapshot.ps1', /\$script:MaxSnapshotDepth = (\d+)/);
  assert.equal(maxDepth, ops.max_snapshot_depth);
  // The deepest element sits 2 + 2 * depth levels into the message; its lists one deeper, and
  // containers at the writer's depth limit would be written as text.
  const writerDepth = scriptNumber('lib/dvc.ps1', /\[int\]\$Depth = (\d+)/);
  assert.ok(writerDepth > 3 + 2 * maxDepth, `writer depth ${writerDepth} is too small for ${maxDepth} levels`);
});

test('the agent runs on the channel with the messages and exit rules of the protocol', () => {
  const loop = functionNode('Start-Agent').text;
  assert.match(loop, /\$type -cne 'request'/);
  assert.match(loop, /\$text -match 'Win32 error\|channel'/);
  const request = functionNode('Invoke-Request').text;
  assert.match(request, /code = 'command_failed'/);
  assert.ok(emittedBy(['code', 'message'], 'Invoke-Request'));
  assert.ok(emittedBy(['type', 'id', 'success', 'data', 'error'], 'Send-DvcResponse'));
  // Every library is loaded, in order.
  const loads = [...scripts[0].text.matchAll(/^\. \(Join-Path \$libDir '([a-z]+\.ps1)'\)$/gm)].map((m) => m[1]);
  assert.deepEqual(loads, ['types.ps1', 'snapshot.ps1', 'selectors.ps1', 'actions.ps1', 'dvc.ps1']);
});

// Where a plain reading of the protocol would go wrong, the agent does the sound thing; these keep it so.
test('the agent keeps its safe forms', () => {
  const body = (name) => functionNode(name).text;
  const before = (name, first, second) => {
    const text = body(name);
    assert.ok(text.includes(first) && text.includes(second), `${name}: ${first} / ${second}`);
    assert.ok(text.indexOf(first) < text.indexOf(second), `${name}: ${first} must come before ${second}`);
  };
  // "@N" roots resolve against the previous snapshot.
  before('Invoke-Snapshot', 'Find-Element -Selector', '$script:RefMap = @{}');
  // Keys are sent only to an element holding the keyboard focus, with every SendKeys character escaped.
  for (const name of ['Invoke-Fill', 'Invoke-Clear']) before(name, 'Assert-KeyboardFocus', 'SendWait(');
  assert.ok(body('ConvertTo-SendKeysText').includes("'+^%~(){}[]'.IndexOf($c)"));
  assert.match(body('Assert-KeyboardFocus'), /HasKeyboardFocus[\s\S]*throw/);
  // Commands travel encoded, and a time-out kills the whole tree.
  assert.match(body('Invoke-Run'), /-EncodedCommand \$encoded/);
  before('Invoke-Run', 'Stop-ProcessTree -ProcessId $process.Id', 'throw "Process timed out after');
  // Unreached toggle states and negative scroll amounts fail.
  assert.match(body('Invoke-Toggle'), /if \(\$null -ne \$target -and \$now -ne \$wanted\) \{\s*throw/);
  assert.match(body('Invoke-Scroll'), /if \(\$amount -lt 0\) \{\s*throw/);
  // The window list survives windows without a rectangle and reports their visual state.
  assert.match(body('Get-WindowEntry'), /if \(Test-RectValid \$rect\)/);
  assert.ok(emittedBy(['title', 'process_id', 'minimized', 'maximized'], 'Get-WindowEntry'));
  // Channel I/O is overlapped and joins chunks.
  const dvc = scripts.find((s) => s.name === 'lib/dvc.ps1').text;
  assert.match(dvc, /ReadFile\(file, buffer, length, IntPtr\.Zero, overlapped\)/);
  assert.match(dvc, /WriteFile\(file, buffer, length, IntPtr\.Zero, overlapped\)/);
  assert.match(dvc, /assembler\.Feed\(chunk, count\)/);
});

// ---------------------------------------------------------------------------------------------------
// C# inside the scripts

// The C# of every Add-Type -TypeDefinition here-string, by script.
function csharpBlocks() {
  const blocks = [];
  for (const script of scripts) {
    for (const node of walk(script.tree.rootNode)) {
      if (node.type !== 'verbatim_here_string_characters') continue;
      const command = (function up(n) { return !n || n.type === 'command' ? n : up(n.parent); })(node);
      if (!command || !/^Add-Type\b/.test(command.text) || !/-TypeDefinition\b/.test(command.text)) continue;
      blocks.push({ script: script.name, source: node.text.replace(/^@'\n/, '').replace(/\n'@$/, '\n') });
    }
  }
  return blocks;
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.error) throw result.error;
  return result;
}

test('the C# of every script compiles as C# 5', () => {
  const blocks = csharpBlocks();
  assert.deepEqual(blocks.map((b) => b.script), ['lib/types.ps1', 'lib/actions.ps1', 'lib/dvc.ps1']);
  for (const [i, block] of blocks.entries()) {
    const source = path.join(workDir, `block-${i}.cs`);
    fs.writeFileSync(source, block.source);
    const result = run('mcs', ['-langversion:5', '-target:library', '-warnaserror+', '-nowarn:0169,0649',
      `-out:${source}.dll`, source]);
    assert.equal(result.status, 0, `${block.script}:\n${result.stdout}${result.stderr}`);
  }
});

// A C# expression that builds the value of a parsed JSON text the way the agent does: tables keep their
// key order, lists are arrays.
function csharpValue(value) {
  if (value === null) return 'null';
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (typeof value === 'number') {
    assert.ok(Number.isInteger(value), 'fixtures hold integers only');
    return Math.abs(value) > 2147483647 ? `${value}L` : String(value);
  }
  if (typeof value === 'string') return JSON.stringify(value);
  if (Array.isArray(value)) return `new object[] {${value.map(csharpValue).join(', ')}}`;
  return `T(${Object.entries(value).flatMap(([k, v]) => [JSON.stringify(k), csharpValue(v)]).join(', ')})`;
}

const FIXTURE_FILES = fs.readdirSync(fixturesDir).filter((f) => f.endsWith('.json')).sort();

test('the channel framing and the JSON writer pass their unit tests, and write the fixtures byte for byte', () => {
  const dvc = csharpBlocks().find((b) => b.script === 'lib/dvc.ps1');
  fs.writeFileSync(path.join(workDir, 'dvc.cs'), dvc.source);
  const cases = FIXTURE_FILES.map((file) => {
    const text = fs.readFileSync(path.join(fixturesDir, file), 'utf8');
    return `            new object[] {${JSON.stringify(file)}, ${csharpValue(JSON.parse(text))}, ${JSON.stringify(text)}},`;
  });
  fs.writeFileSync(path.join(workDir, 'fixture_values.cs'), `using System.Collections.Specialized;
public static class FixtureValues
{
    static OrderedDictionary T(params object[] pairs)
    {
        OrderedDictionary table = new OrderedDictionary();
        for (int i = 0; i < pairs.Length; i += 2) table.Add(pairs[i], pairs[i + 1]);
        return table;
    }
    public static object[][] All()
    {
        return new object[][] {
${cases.join('\n')}
        };
    }
}
`);
  const exe = path.join(workDir, 'transport_tests.exe');
  const compiled = run('mcs', ['-langversion:5', `-out:${exe}`, path.join(workDir, 'dvc.cs'),
    path.join(workDir, 'fixture_values.cs'), path.join(here, 'transport_tests.cs')]);
  assert.equal(compiled.status, 0, compiled.stdout + compiled.stderr);
  const result = run('mono', [exe]);
  process.stdout.write(result.stdout.split('\n').map((l) => (l ? `# ${l}` : l)).join('\n'));
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

// ---------------------------------------------------------------------------------------------------
// Fixtures

// Which function writes each object of a fixture: a path of keys ("*" for every array entry) -> function.
const ENVELOPE = { '': 'Send-DvcResponse', error: 'Invoke-Request' };
const FIXTURE_WRITERS = {
  'handshake.json': { '': 'Send-DvcHandshake' },
  'error.json': ENVELOPE,
  'unknown_command.json': ENVELOPE,
  'snapshot.json': {
    ...ENVELOPE, data: 'Invoke-Snapshot', 'data.root': 'Get-AccessibilityTree',
    'data.root.children.*': 'Get-AccessibilityTree', 'data.root.children.*.children.*': 'Get-AccessibilityTree',
    'data.root.bounds': 'ConvertTo-BoundsTable', 'data.root.children.*.bounds': 'ConvertTo-BoundsTable',
    'data.root.children.*.children.*.bounds': 'ConvertTo-BoundsTable',
  },
  'element.json': { ...ENVELOPE, data: 'Invoke-Get', 'data.bounds': 'ConvertTo-BoundsTable' },
  'click.json': { ...ENVELOPE, data: 'Invoke-Click' },
  'window_list.json': {
    ...ENVELOPE, data: 'Invoke-Window', 'data.windows.*': 'Get-WindowEntry',
    'data.windows.*.bounds': 'ConvertTo-BoundsTable',
  },
  'run.json': { ...ENVELOPE, data: 'Invoke-Run' },
  'status.json': { ...ENVELOPE, data: 'Get-AgentStatus' },
};

function objectsOf(value, at = '') {
  const found = [];
  if (Array.isArray(value)) {
    for (const item of value) found.push(...objectsOf(item, at ? `${at}.*` : '*'));
  } else if (value !== null && typeof value === 'object') {
    found.push([at, value]);
    for (const [key, child] of Object.entries(value)) found.push(...objectsOf(child, at ? `${at}.${key}` : key));
  }
  return found;
}

test('the fixtures are the messages the scripts write', () => {
  assert.deepEqual(FIXTURE_FILES, Object.keys(FIXTURE_WRITERS).sort());
  for (const file of FIXTURE_FILES) {
    const text = fs.readFileSync(path.join(fixturesDir, file), 'utf8');
    const message = JSON.parse(text);
    assert.equal(text, JSON.stringify(message), `${file} is not one compact line`);
    assert.match(text, /^[\x20-\x7e]*$/, `${file} is not plain ASCII`);
    const writers = FIXTURE_WRITERS[file];
    for (const [at, object] of objectsOf(message)) {
      const writer = writers[at];
      if (writer === undefined) continue;
      assert.ok(emittedBy(Object.keys(object), writer),
        `${file}: keys ${Object.keys(object).join(',')} at "${at}" are not what ${writer} writes`);
    }
    if (file !== 'handshake.json') {
      assert.equal(message.type, 'response');
      assert.equal(message.id, '{id}', `${file}: the id is the "{id}" placeholder`);
      assert.equal(message.success, !('error' in message));
      assert.equal(message.success, 'data' in message, `${file}: data goes with success`);
      if (!message.success) assert.equal(message.error.code, 'command_failed');
    }
  }
  const handshake = JSON.parse(fs.readFileSync(path.join(fixturesDir, 'handshake.json'), 'utf8'));
  assert.equal(handshake.version, '1.1.0');
  assert.deepEqual(handshake.capabilities, CAPABILITIES);
  const unknown = JSON.parse(fs.readFileSync(path.join(fixturesDir, 'unknown_command.json'), 'utf8'));
  assert.match(unknown.error.message, /^Unknown command: [a-z_]+$/);
});
