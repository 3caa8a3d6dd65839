// Stands in for the "buffer" module inside the other bundles, so that every
// library shares the one global Buffer class of the instance.
'use strict';
const B = globalThis.Buffer;
module.exports = {
  Buffer: B,
  SlowBuffer: B,
  kMaxLength: B.kMaxLength !== undefined ? B.kMaxLength : 0x7fffffff,
  INSPECT_MAX_BYTES: 50,
  constants: { MAX_LENGTH: 0x7fffffff, MAX_STRING_LENGTH: 0x3fffffe7 },
};
