-- SPDX-License-Identifier: MIT
-- dgramflow.lua: a Wireshark dissector for the DgramFlow datagram protocol.
--
-- Every datagram is a 16-byte little-endian header and at most 448 bytes of
-- payload. The dissector names the header's fields, decodes the flag bits by
-- the kind of datagram, says what kind it is (create request and reply,
-- single packets and their acknowledgements, stream data and key packets,
-- mask, slot and stream-held acknowledgements, keep-alives) and shows the
-- values each kind carries in its sequence and stream fields under their
-- meaning (window starts, slots, data counts, masks).
--
-- Load it for one run:   wireshark -X lua_script:dgramflow.lua capture.pcap
--                        tshark -X lua_script:dgramflow.lua -r capture.pcap
-- or for good: copy it into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins\ on
-- Windows; Help > About Wireshark > Folders shows it).
--
-- Segmentation offload. On Linux both ends hand the system a run of
-- datagrams to one address as one buffer that the system cuts into the very
-- datagrams it would have sent one by one (UDP_SEGMENT); a capture on the
-- loopback device sees the run before it is cut, as one frame of up to 64
-- datagrams. Every datagram of the run has the length of the first but the
-- last, which may be shorter. The frame does not carry that length, so the
-- dissector finds it: the shortest at which every piece is a whole datagram
-- of the same session (a known letter in cCmdType; the header alone for
-- acknowledgements, replies and keep-alives). Each piece is then dissected
-- as the datagram it is, under a tree of its own; dgramflow.batch_count and
-- dgramflow.segment_size say how the frame was cut. A frame longer than 464
-- bytes that cuts into no such run is what the receiver ignores. (A single
-- packet whose payload holds, at every multiple of the frame's first
-- length, a header of its own session would be cut as well: the frame
-- cannot tell the two apart.)
--
-- It is registered on one UDP port, 7400 by default: Edit > Preferences >
-- Protocols > DgramFlow > UDP port, or -o dgramflow.port:N on the command
-- line. Other ports: Decode As... > DgramFlow. Display filters use the field
-- names below, e.g. dgramflow.kind == "mask acknowledgement" or
-- dgramflow.flags.resent == 1.

local dgramflow = Proto("dgramflow", "DgramFlow")

local HEAD_SIZE = 16
local MAX_DATAGRAM = 464

local cmd_names = {
  [0x0000] = "keep-alive",
  [0xFFFE] = "create reply",
  [0xFFFF] = "acknowledgement",
}

local f = {
  kind = ProtoField.string("dgramflow.kind", "Kind"),
  session = ProtoField.uint32("dgramflow.session_id", "Session ID (uSessionID)", base.DEC),
  cmd = ProtoField.uint16("dgramflow.cmd", "Cmd (usCmd)", base.DEC, cmd_names),
  flags = ProtoField.uint8("dgramflow.flags", "Flags (ucFlags)", base.HEX),
  ack_wanted = ProtoField.bool("dgramflow.flags.ack_wanted", "Acknowledgement wanted", 8, nil, 0x01),
  resent = ProtoField.bool("dgramflow.flags.resent", "Resent after a mask acknowledgement", 8, nil, 0x01),
  key = ProtoField.bool("dgramflow.flags.key", "Key packet (closes a segment)", 8, nil, 0x02),
  last_segment = ProtoField.bool("dgramflow.flags.last_segment", "Last segment of the stream", 8, nil, 0x04),
  mask_ack = ProtoField.bool("dgramflow.flags.mask_ack", "Mask acknowledgement", 8, nil, 0x01),
  slot_ack = ProtoField.bool("dgramflow.flags.slot_ack", "Slot acknowledgement", 8, nil, 0x02),
  held_ack = ProtoField.bool("dgramflow.flags.held_ack", "Stream-held acknowledgement", 8, nil, 0x04),
  cmd_type = ProtoField.string("dgramflow.cmd_type", "CmdType (cCmdType)"),
  seq = ProtoField.uint32("dgramflow.seq", "Sequence field (uSeq)", base.DEC),
  stream = ProtoField.uint32("dgramflow.stream_id", "Stream field (uStreamID)", base.DEC),
  -- What the sequence and stream fields mean, by kind.
  peer_window_start = ProtoField.uint32("dgramflow.peer_window_start",
    "First number the peer expects on the server's acknowledged packets", base.DEC),
  echo_seq = ProtoField.uint32("dgramflow.echo_seq", "Echoed sequence field", base.DEC),
  window_start = ProtoField.uint32("dgramflow.window_start",
    "Window start: the number of the peer's first single packet", base.DEC),
  packet_seq = ProtoField.uint32("dgramflow.packet_seq", "Sequence number", base.DEC),
  slot = ProtoField.uint32("dgramflow.slot", "Slot in the segment", base.DEC),
  data_count = ProtoField.uint32("dgramflow.data_count", "Data packets in the segment", base.DEC),
  acked_stream = ProtoField.uint32("dgramflow.acked_stream", "Stream acknowledged", base.DEC),
  mask = ProtoField.uint32("dgramflow.mask", "Data slots held", base.HEX),
  held_dropped = ProtoField.bool("dgramflow.held_dropped", "The receiver dropped the stream (took too long)"),
  payload_len = ProtoField.uint32("dgramflow.payload_len", "Payload length", base.DEC),
  payload = ProtoField.bytes("dgramflow.payload", "Payload"),
  -- Frames that hold a run of datagrams sent with segmentation offload.
  length = ProtoField.uint32("dgramflow.length", "Datagram length", base.DEC),
  batch_count = ProtoField.uint32("dgramflow.batch_count", "Datagrams in this frame", base.DEC),
  batch_index = ProtoField.uint32("dgramflow.batch_index", "Datagram of the frame", base.DEC),
  segment_size = ProtoField.uint32("dgramflow.segment_size",
    "Segment size: the length of every datagram of the frame but the last", base.DEC),
}
dgramflow.fields = {
  f.kind, f.session, f.cmd, f.flags, f.ack_wanted, f.resent, f.key, f.last_segment, f.mask_ack,
  f.slot_ack, f.held_ack, f.cmd_type, f.seq, f.stream, f.peer_window_start, f.echo_seq,
  f.window_start, f.packet_seq, f.slot, f.data_count, f.acked_stream, f.mask, f.held_dropped,
  f.payload_len, f.payload, f.length, f.batch_count, f.batch_index, f.segment_size,
}

local e_short = ProtoExpert.new("dgramflow.too_short", "Shorter than the 16-byte header",
  expert.group.MALFORMED, expert.severity.ERROR)
local e_oversize = ProtoExpert.new("dgramflow.oversize", "Longer than 464 bytes: the receiver ignores it",
  expert.group.MALFORMED, expert.severity.WARN)
local e_trailing = ProtoExpert.new("dgramflow.trailing", "An acknowledgement, reply or keep-alive is the header alone",
  expert.group.PROTOCOL, expert.severity.WARN)
local e_batch = ProtoExpert.new("dgramflow.batch",
  "Sent as one buffer with segmentation offload; the system cuts it into its datagrams",
  expert.group.PROTOCOL, expert.severity.CHAT)
dgramflow.experts = { e_short, e_oversize, e_trailing, e_batch }

dgramflow.prefs.port = Pref.uint("UDP port", 7400, "The UDP port the DgramFlow server listens on")

-- The kind of a datagram from its header, as the module sorts what it
-- receives; a create reply is known by its command.
local function classify(sid, cmd, flags, ctype, stream)
  if sid == 0 and ctype == 0x43 then return "create request" end
  if cmd == 0xFFFF then
    if bit.band(flags, 0x01) ~= 0 then return "mask acknowledgement" end
    if bit.band(flags, 0x02) ~= 0 then return "slot acknowledgement" end
    if bit.band(flags, 0x04) ~= 0 then return "stream-held acknowledgement" end
    return "single acknowledgement"
  end
  if cmd == 0xFFFE then return "create reply" end
  if cmd == 0 then return "keep-alive" end
  if stream == 0 then return "single packet" end
  if bit.band(flags, 0x02) ~= 0 then return "key packet" end
  return "data packet"
end

local header_only = {
  ["create reply"] = true, ["single acknowledgement"] = true, ["mask acknowledgement"] = true,
  ["slot acknowledgement"] = true, ["stream-held acknowledgement"] = true, ["keep-alive"] = true,
}

local letters = { [0x43] = true, [0x53] = true, [0x73] = true, [0x63] = true }

-- True when the len bytes at off of buf are a datagram of session sid that
-- a run may hold: a whole header with a known letter, at most 464 bytes, the
-- header alone where the kind carries nothing else.
local function whole_datagram(buf, off, len, sid)
  if len < HEAD_SIZE or len > MAX_DATAGRAM then return false end
  if buf(off, 4):le_uint() ~= sid or not letters[buf(off + 7, 1):uint()] then return false end
  local kind = classify(sid, buf(off + 4, 2):le_uint(), buf(off + 6, 1):uint(), buf(off + 7, 1):uint(),
    buf(off + 12, 4):le_uint())
  return len == HEAD_SIZE or not header_only[kind]
end

-- The segment size of a frame that holds a run of datagrams: the shortest
-- length s below the frame's at which every piece (s bytes each, the last
-- one s or fewer) is a whole datagram of the first one's session; nil when
-- there is none. The second datagram starts with the session id again, so
-- only the places where those four bytes occur are tried.
local function segment_size(buf, len)
  if len < 2 * HEAD_SIZE then return nil end
  local raw = buf:raw(0, len)
  local sid_bytes = raw:sub(1, 4)
  local sid = buf(0, 4):le_uint()
  local from = HEAD_SIZE + 1
  while true do
    local at = raw:find(sid_bytes, from, true)
    if at == nil or at - 1 > MAX_DATAGRAM then return nil end
    local size = at - 1
    local ok = true
    for off = 0, len - 1, size do
      if not whole_datagram(buf, off, math.min(size, len - off), sid) then
        ok = false
        break
      end
    end
    if ok then return size end
    from = at + 1
  end
end

-- Dissects one datagram (the whole of tvb) under tree; returns the text of
-- the Info column for it.
local function dissect_datagram(buf, pinfo, tree, batch)
  local len = buf:len()
  local t = tree:add(dgramflow, buf(), batch and string.format("DgramFlow, datagram %u of %u", batch.index,
    batch.count) or "DgramFlow")
  if batch then
    t:add(f.batch_index, batch.index):set_generated()
    t:add(f.batch_count, batch.count):set_generated()
    t:add(f.segment_size, batch.size):set_generated()
    if batch.index == 1 then t:add_proto_expert_info(e_batch) end
  end
  t:add(f.length, len):set_generated()
  if len < HEAD_SIZE then
    t:add(f.kind, "too short")
    t:add_proto_expert_info(e_short)
    return "too short (" .. len .. " bytes)"
  end

  local sid = buf(0, 4):le_uint()
  local cmd = buf(4, 2):le_uint()
  local flags = buf(6, 1):uint()
  local ctype = buf(7, 1):uint()
  local seq = buf(8, 4):le_uint()
  local stream = buf(12, 4):le_uint()
  local kind = classify(sid, cmd, flags, ctype, stream)
  local payload = len - HEAD_SIZE

  t:add(f.kind, kind)
  if len > MAX_DATAGRAM then t:add_proto_expert_info(e_oversize) end
  t:add_le(f.session, buf(0, 4))
  t:add_le(f.cmd, buf(4, 2))
  local ft = t:add(f.flags, buf(6, 1))
  if kind == "single packet" then
    ft:add(f.ack_wanted, buf(6, 1))
  elseif kind == "data packet" or kind == "key packet" then
    ft:add(f.resent, buf(6, 1))
    ft:add(f.key, buf(6, 1))
    ft:add(f.last_segment, buf(6, 1))
  elseif cmd == 0xFFFF then
    ft:add(f.mask_ack, buf(6, 1))
    ft:add(f.slot_ack, buf(6, 1))
    ft:add(f.held_ack, buf(6, 1))
  end
  t:add(f.cmd_type, buf(7, 1), string.char(ctype))
  local st = t:add_le(f.seq, buf(8, 4))
  local mt = t:add_le(f.stream, buf(12, 4))

  local info
  if kind == "create request" then
    st:add(f.peer_window_start, buf(8, 4), seq)
    info = string.format("create request, peer window start %u", seq)
  elseif kind == "create reply" then
    st:add(f.echo_seq, buf(8, 4), seq)
    mt:add(f.window_start, buf(12, 4), stream)
    info = string.format("create reply, session %u, window start %u", sid, stream)
  elseif kind == "single packet" then
    local acked = bit.band(flags, 0x01) ~= 0
    if acked then st:add(f.packet_seq, buf(8, 4), seq) end
    info = string.format("single packet, cmd %u, %u bytes%s", cmd, payload,
      acked and string.format(", seq %u, acknowledgement wanted", seq) or "")
  elseif kind == "single acknowledgement" then
    st:add(f.packet_seq, buf(8, 4), seq)
    info = string.format("single acknowledgement, seq %u", seq)
  elseif kind == "data packet" then
    st:add(f.slot, buf(8, 4), seq)
    info = string.format("data packet, stream %u, slot %u%s", stream, seq,
      bit.band(flags, 0x01) ~= 0 and ", resent" or "")
  elseif kind == "key packet" then
    st:add(f.data_count, buf(8, 4), seq)
    info = string.format("key packet, stream %u, %u data packets%s", stream, seq,
      bit.band(flags, 0x04) ~= 0 and ", last segment" or "")
  elseif kind == "mask acknowledgement" then
    st:add(f.acked_stream, buf(8, 4), seq)
    mt:add(f.mask, buf(12, 4), stream)
    info = string.format("mask acknowledgement, stream %u, mask 0x%08x", seq, stream)
  elseif kind == "slot acknowledgement" then
    st:add(f.acked_stream, buf(8, 4), seq)
    mt:add(f.slot, buf(12, 4), stream)
    info = string.format("slot acknowledgement, stream %u, slot %u", seq, stream)
  elseif kind == "stream-held acknowledgement" then
    -- Delivered: uSeq the stream, uStreamID its last segment's data count;
    -- dropped: uSeq 0, uStreamID the stream.
    if seq ~= 0 then
      st:add(f.acked_stream, buf(8, 4), seq)
      mt:add(f.data_count, buf(12, 4), stream)
      info = string.format("stream-held acknowledgement, stream %u delivered", seq)
    else
      mt:add(f.acked_stream, buf(12, 4), stream)
      t:add(f.held_dropped, true)
      info = string.format("stream-held acknowledgement, stream %u dropped", stream)
    end
  else
    info = "keep-alive"
  end

  if payload > 0 then
    t:add(f.payload_len, payload)
    t:add(f.payload, buf(HEAD_SIZE, payload))
    if header_only[kind] then t:add_proto_expert_info(e_trailing) end
  end
  if sid ~= 0 and kind ~= "create reply" and not batch then info = info .. string.format(" [session %u]", sid) end
  return info
end

function dgramflow.dissector(buf, pinfo, tree)
  local len = buf:len()
  if len == 0 then return 0 end
  pinfo.cols.protocol = "DgramFlow"
  local from_server = pinfo.src_port == dgramflow.prefs.port
  local arrow = from_server and "server > peer" or "peer > server"
  local size = len >= HEAD_SIZE and segment_size(buf, len) or nil
  if size == nil then
    pinfo.cols.info = arrow .. " " .. dissect_datagram(buf, pinfo, tree, nil)
    return len
  end
  local count = math.floor((len + size - 1) / size)
  local infos = {}
  for i = 1, count do
    local off = (i - 1) * size
    infos[i] = dissect_datagram(buf(off, math.min(size, len - off)):tvb(), pinfo, tree,
      { index = i, count = count, size = size })
  end
  -- Every datagram of the run belongs to one session.
  local sid = buf(0, 4):le_uint()
  pinfo.cols.info = string.format("%s %u datagrams of %u bytes (segmentation offload)%s: %s", arrow, count, size,
    sid ~= 0 and string.format(" [session %u]", sid) or "", table.concat(infos, "; "))
  return len
end

local registered_port = nil

local function register()
  local udp = DissectorTable.get("udp.port")
  if registered_port ~= nil then udp:remove(registered_port, dgramflow) end
  registered_port = dgramflow.prefs.port
  udp:add(registered_port, dgramflow)
end

function dgramflow.prefs_changed()
  if registered_port ~= dgramflow.prefs.port then register() end
end

register()
