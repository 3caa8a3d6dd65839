// A meter's reading: 32 bytes, big-endian.
//   0 sequence (u32)   4 send time in µs (two u32)   12 device number (u16)
//  14 temperature (f32)   18 pressure (f32)   22 level (i16)
//  24 humidity, raw 0-1000 (u16)   26 energy counter (u32)   30 status (u8)
function handler(client, data) {
  if (data.length < 32) return [];
  const n = data.readUInt16BE(12);
  return [{
    id: 'meter-' + n,
    values: {
      seq: data.readUInt32BE(0),
      ts: data.readUInt32BE(4) * 4294967296 + data.readUInt32BE(8),
      temp: data.readFloatBE(14),
      press: data.readFloatBE(18),
      level: data.readInt16BE(22),
      hum: data.readUInt16BE(24),
      energy: data.readUInt32BE(26),
      status: data.readUInt8(30),
    },
  }];
}
