// Generated URL inputs for the differential test: valid, near-valid (valid
// ones with a few mutations) and hostile (random text from URL-significant
// characters), each with or without a base. Deterministic for a given seed.

export function makeRandom(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  return { next, int, pick };
}

const schemes = ['http', 'https', 'ws', 'wss', 'ftp', 'file', 'HTTP', 'foo', 'data', 'javascript',
  'mailto', 'blob', 'web+demo', 'sc', 'a1.b-c+d'];
const labels = ['example', 'www', 'a', 'xn--bcher-kva', 'bücher', 'faß', 'ÉCOLE', 'пример', '例え',
  'ﬁ', 'localhost', 'sub-domain', '0x7f', '127', '0', '1', '255', '256', '4294967295', '08',
  '0x', '%41', '%2e', 'ß', 'a\u200db', '\u05d0', 'a--b', '-lead', 'trail-', 'com', 'org'];
const pathSegments = ['a', 'b', '.', '..', '%2e', '.%2E', '%2e%2e', '', 'C:', 'C|', 'd|', 'é', '%7e',
  'a b', '^', '{x}', '`', '"q"', '<>', '\\', 'foo;bar', 'index.html', '%zz', '%'];
const queryBits = ['a=1', 'b=c d', 'x', "q'", '%', '€', '#', '?', '"', '<', '>', '`', '{}', ''];
const hostileAlphabet = [':', '/', '\\', '?', '#', '@', '[', ']', '.', '%', ' ', '\t', '\n', '\r',
  '\u0000', '\u001f', '\u007f', '|', '^', '<', '>', '"', '`', '{', '}', '0', '1', '9', 'x', 'X', 'a',
  'f', 'é', 'ß', '\u00ad', '\u200c', '\u200d', '\ufeff', '\u3002', '\uff0e', '\ud83d\ude00', '\u05d0',
  '\u0627', '-', '+', '~', "'", '\ufffd', '\u2260', '\u10a0'];

function host(random) {
  switch (random.int(8)) {
    case 0:
      return Array.from({ length: 4 }, () => String(random.int(300))).join('.');
    case 1:
      return `0x${random.int(0xffffffff).toString(16)}`;
    case 2:
      return `[${Array.from({ length: 1 + random.int(8) }, () => random.int(0x10000).toString(16)).join(random.pick([':', '::']))}]`;
    case 3:
      return `[::ffff:${random.int(256)}.${random.int(256)}.${random.int(256)}.${random.int(256)}]`;
    default:
      return Array.from({ length: 1 + random.int(4) }, () => random.pick(labels)).join('.');
  }
}

function validUrl(random) {
  const scheme = random.pick(schemes);
  if (['data', 'javascript', 'mailto'].includes(scheme)) {
    return `${scheme}:${random.pick(['text/plain,hi there', 'alert(1) ', 'user@example.com', ' x ?y', 'a#b c'])}`;
  }
  let url = `${scheme}:${random.pick(['//', '//', '//', '/', '', '\\\\', '///'])}`;
  if (random.int(4) === 0) url += `${random.pick(['user', 'u:p', ':pw', 'a@b', 'é', ''])}@`;
  url += host(random);
  if (random.int(4) === 0) url += `:${random.pick(['80', '443', '21', '8080', '0', '65535', '65536', '', 'x', '00080'])}`;
  const depth = random.int(5);
  for (let i = 0; i < depth; i += 1) url += random.pick(['/', '/', '\\']) + random.pick(pathSegments);
  if (random.int(3) === 0) url += `?${random.pick(queryBits)}&${random.pick(queryBits)}`;
  if (random.int(4) === 0) url += `#${random.pick(queryBits)}`;
  return url;
}

function mutate(random, text) {
  const chars = Array.from(text);
  const edits = 1 + random.int(3);
  for (let i = 0; i < edits; i += 1) {
    const at = random.int(chars.length + 1);
    switch (random.int(3)) {
      case 0:
        chars.splice(at, 0, random.pick(hostileAlphabet));
        break;
      case 1:
        chars.splice(at, 1);
        break;
      default:
        chars.splice(at, 1, random.pick(hostileAlphabet));
    }
  }
  return chars.join('');
}

function hostile(random) {
  const length = random.int(random.int(10) === 0 ? 200 : 30);
  let text = random.int(2) === 0 ? `${random.pick(schemes)}:` : '';
  for (let i = 0; i < length; i += 1) text += random.pick(hostileAlphabet);
  return text;
}

const bases = [null, null, 'http://user:pw@example.com:8080/dir/file?q#f', 'file:///C:/dir/file',
  'file://host/share/x', 'foo://host/a/b', 'foo:/a/b', 'data:text/plain,x', 'https://[::1]/'];
const relatives = ['', '.', '..', '../x', './/y', '/abs', '//other/p', '\\\\h\\p', '?q', '#f',
  'C|/x', '/C:/y', 'D:', 'x:y', 'http:rel', 'file:z', '///', '\\', '%2e%2e/a'];

// `count` [input, base] pairs.
export function generateInputs(seed, count) {
  const random = makeRandom(seed);
  const inputs = [];
  for (let i = 0; i < count; i += 1) {
    const base = random.pick(bases);
    let input;
    switch (i % 4) {
      case 0:
        input = validUrl(random);
        break;
      case 1:
        input = mutate(random, validUrl(random));
        break;
      case 2:
        input = base === null ? hostile(random) : mutate(random, random.pick(relatives));
        break;
      default:
        input = hostile(random);
    }
    inputs.push([input, base]);
  }
  return inputs;
}
