// Binary-coded decimal for meter addresses and similar fields.
//   encode(number, length) -> Buffer of `length` bytes, two digits a byte,
//                             most significant first; digits beyond the
//                             length are dropped from the left.
//   decode(buffer)         -> the number the digits spell.
// Works on the decimal digits as text, so 12-digit (and longer, up to 2^53)
// values keep every digit.
'use strict';

function digitsOf(number) {
  if (typeof number === 'bigint') return (number < 0n ? -number : number).toString();
  const n = Math.trunc(Math.abs(Number(number)));
  if (!Number.isFinite(n)) throw new RangeError('bcd.encode: not a finite number');
  return n.toLocaleString('fullwide', { useGrouping: false });
}

function encode(number, length) {
  const size = length === undefined ? Math.ceil(digitsOf(number).length / 2) : Math.trunc(length);
  if (!(size >= 0)) throw new RangeError('bcd.encode: bad length');
  let digits = digitsOf(number);
  digits = digits.padStart(size * 2, '0').slice(-size * 2 || digits.length);
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i++) {
    out[i] = ((digits.charCodeAt(2 * i) - 48) << 4) | (digits.charCodeAt(2 * i + 1) - 48);
  }
  return out;
}

function decode(buffer) {
  let digits = '';
  for (let i = 0; i < buffer.length; i++) {
    const hi = buffer[i] >> 4;
    const lo = buffer[i] & 0x0f;
    if (hi > 9 || lo > 9) throw new RangeError('bcd.decode: byte ' + i + ' is not BCD');
    digits += String.fromCharCode(48 + hi, 48 + lo);
  }
  return digits.length === 0 ? 0 : Number(digits);
}

module.exports = { encode, decode };
