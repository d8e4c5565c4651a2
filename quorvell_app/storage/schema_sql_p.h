#pragma once

// Table and index statements of the store, version 69, in their creation
// form ("IF NOT EXISTS"). The upgrade ladder keeps its own historical forms
// beside its steps.
//
// Kept whole on purpose: it is the complete schema of one version, statement
// texts and no logic, so a new version is made and reviewed in one place.
namespace quorvell::schema_sql {

// ---- Conversations and timeline ----

inline constexpr const char* kConversations = R"(CREATE TABLE IF NOT EXISTS conversations (
  convo_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  peer_profile_id TEXT,
  title TEXT,
  pinned_at_ms INTEGER,
  muted INTEGER NOT NULL DEFAULT 0,
  muted_until_ms INTEGER NOT NULL DEFAULT 0,
  muted_mentions_only INTEGER NOT NULL DEFAULT 0,
  archived_at_ms INTEGER,
  auto_delete_seconds INTEGER,
  disappear_seconds INTEGER,
  last_event_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);)";
inline constexpr const char* kConversationsIndexes = R"(
CREATE INDEX IF NOT EXISTS conversations_last_event_idx ON conversations(last_event_at_ms);
CREATE INDEX IF NOT EXISTS conversations_pinned_idx ON conversations(pinned_at_ms);
CREATE INDEX IF NOT EXISTS conversations_muted_idx ON conversations(muted);
CREATE INDEX IF NOT EXISTS conversations_archived_idx ON conversations(archived_at_ms);
CREATE INDEX IF NOT EXISTS conversations_auto_delete_idx ON conversations(auto_delete_seconds);
)";

inline constexpr const char* kEvents = R"(CREATE TABLE IF NOT EXISTS events (
  event_id TEXT PRIMARY KEY,
  convo_id TEXT NOT NULL,
  type TEXT NOT NULL,
  sender_device_id TEXT NOT NULL,
  ciphertext_b64 TEXT NOT NULL,
  local_ciphertext_b64 TEXT,
  created_at_ms INTEGER NOT NULL,
  local_state TEXT NOT NULL DEFAULT 'received',
  payload_event_id TEXT,
  read_at_ms INTEGER,
  scheduled_at_ms INTEGER,
  disappear_seconds INTEGER,
  expires_at_ms INTEGER
);)";
inline constexpr const char* kEventsIndexes = R"(
CREATE INDEX IF NOT EXISTS events_convo_created_idx ON events(convo_id, created_at_ms);
CREATE INDEX IF NOT EXISTS events_convo_created_state_idx ON events(convo_id, created_at_ms, local_state);
CREATE INDEX IF NOT EXISTS events_payload_id_idx ON events(payload_event_id);
CREATE INDEX IF NOT EXISTS events_convo_read_idx ON events(convo_id, read_at_ms);
)";
inline constexpr const char* kEventsExpiresIdx
    = "CREATE INDEX IF NOT EXISTS events_expires_idx ON events(expires_at_ms);";

inline constexpr const char* kMessageReactions = R"(CREATE TABLE IF NOT EXISTS message_reactions (
  event_id TEXT NOT NULL,
  convo_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  actor_name TEXT,
  actor_avatar_path TEXT,
  emoji TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (event_id, profile_id)
);
CREATE INDEX IF NOT EXISTS message_reactions_convo_idx ON message_reactions(convo_id, updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS message_reactions_event_idx ON message_reactions(event_id, updated_at_ms DESC);
)";

inline constexpr const char* kDisappearedEvents = R"(CREATE TABLE IF NOT EXISTS disappeared_events (
  payload_event_id TEXT PRIMARY KEY,
  convo_id TEXT NOT NULL,
  disappeared_at_ms INTEGER NOT NULL
);)";
inline constexpr const char* kDisappearedEventsIdx
    = "CREATE INDEX IF NOT EXISTS disappeared_events_convo_idx ON disappeared_events(convo_id);";

inline constexpr const char* kDeletions = R"(CREATE TABLE IF NOT EXISTS deletions (
  kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  deleted_at_ms INTEGER NOT NULL,
  PRIMARY KEY (kind, target_id)
);)";

inline constexpr const char* kChatFolders = R"(CREATE TABLE IF NOT EXISTS chat_folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  emoji TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_folder_members (
  folder_id TEXT NOT NULL,
  convo_id TEXT NOT NULL,
  PRIMARY KEY (folder_id, convo_id)
);
CREATE INDEX IF NOT EXISTS chat_folder_members_convo_idx ON chat_folder_members(convo_id);
)";

inline constexpr const char* kDesktopRoomNotes = R"(CREATE TABLE IF NOT EXISTS desktop_room_notes (
  convo_id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);)";

// ---- Delivery, inbox and key-value ----

inline constexpr const char* kOutbox = R"(CREATE TABLE IF NOT EXISTS outbox (
  msg_id TEXT PRIMARY KEY,
  to_device_id TEXT NOT NULL,
  ciphertext_b64 TEXT NOT NULL,
  ttl_seconds INTEGER NOT NULL,
  state TEXT NOT NULL,
  attempt_count INTEGER NOT NULL,
  next_retry_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  deliver_at_ms INTEGER NOT NULL DEFAULT 0,
  event_id_ref TEXT,
  correlation_id TEXT,
  payload_event_id TEXT,
  convo_id TEXT,
  transport_meta_json TEXT,
  last_attempt_at_ms INTEGER,
  last_error_code TEXT,
  last_error_message_redacted TEXT,
  server_acked_at_ms INTEGER,
  device_delivered_at_ms INTEGER,
  expires_at_ms INTEGER,
  priority INTEGER NOT NULL DEFAULT 0,
  transport_hint TEXT,
  retry_bucket TEXT NOT NULL DEFAULT '',
  locked_by_worker TEXT,
  locked_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS outbox_state_retry_idx ON outbox(state, next_retry_at_ms);
CREATE INDEX IF NOT EXISTS outbox_to_device_state_retry_idx ON outbox(to_device_id, state, next_retry_at_ms);
CREATE INDEX IF NOT EXISTS outbox_correlation_idx ON outbox(correlation_id);
CREATE INDEX IF NOT EXISTS outbox_event_ref_idx ON outbox(event_id_ref);
)";
// Every column a lease pass selects and sorts by, so that choosing the due
// rows reads only the index, never the rows with their ciphertexts.
inline constexpr const char* kOutboxDueIdx = "CREATE INDEX IF NOT EXISTS outbox_due_idx ON outbox(state, "
                                             "next_retry_at_ms, priority, created_at_ms, locked_at_ms, "
                                             "locked_by_worker, msg_id);";
// The leased rows only, for the stale-lease recovery of every lease pass.
inline constexpr const char* kOutboxLockedIdx
    = "CREATE INDEX IF NOT EXISTS outbox_locked_idx ON outbox(locked_at_ms) WHERE locked_at_ms IS NOT NULL;";

inline constexpr const char* kPendingNoDeviceSend = R"(CREATE TABLE IF NOT EXISTS pending_no_device_send (
  local_event_id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  payload_b64 TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  transport_meta_json TEXT
);
CREATE INDEX IF NOT EXISTS pending_no_device_send_profile_idx ON pending_no_device_send(profile_id, created_at_ms);
)";

inline constexpr const char* kMessageAttemptLog = R"(CREATE TABLE IF NOT EXISTS message_attempt_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  correlation_id TEXT,
  local_event_id TEXT,
  msg_id TEXT,
  to_device_id TEXT,
  started_at_ms INTEGER NOT NULL,
  finished_at_ms INTEGER,
  attempt_index INTEGER NOT NULL,
  transport TEXT,
  result TEXT,
  error_code TEXT,
  error_message_redacted TEXT,
  latency_ms INTEGER
);
CREATE INDEX IF NOT EXISTS message_attempt_log_correlation_idx ON message_attempt_log(correlation_id, started_at_ms DESC);
CREATE INDEX IF NOT EXISTS message_attempt_log_local_event_idx ON message_attempt_log(local_event_id, started_at_ms DESC);
CREATE INDEX IF NOT EXISTS message_attempt_log_msg_idx ON message_attempt_log(msg_id, started_at_ms DESC);
)";

inline constexpr const char* kMessageStateLog = R"(CREATE TABLE IF NOT EXISTS message_state_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  correlation_id TEXT,
  local_event_id TEXT,
  previous_state TEXT,
  new_state TEXT NOT NULL,
  reason_code TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS message_state_log_correlation_idx ON message_state_log(correlation_id, created_at_ms DESC);
CREATE INDEX IF NOT EXISTS message_state_log_local_event_idx ON message_state_log(local_event_id, created_at_ms DESC);
)";

inline constexpr const char* kMessageDiagSnapshot = R"(CREATE TABLE IF NOT EXISTS message_diag_snapshot (
  local_event_id TEXT PRIMARY KEY,
  correlation_id TEXT,
  convo_id TEXT,
  message_state TEXT,
  outbox_state_summary TEXT,
  last_error_code TEXT,
  last_error_message_redacted TEXT,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS message_diag_snapshot_correlation_idx ON message_diag_snapshot(correlation_id, updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS message_diag_snapshot_convo_idx ON message_diag_snapshot(convo_id, updated_at_ms DESC);
)";

inline constexpr const char* kInboxSeen = R"(CREATE TABLE IF NOT EXISTS inbox_seen (
  msg_id TEXT PRIMARY KEY,
  seen_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS inbox_seen_seen_at_idx ON inbox_seen(seen_at_ms);
)";

inline constexpr const char* kInboxQuarantine = R"(CREATE TABLE IF NOT EXISTS inbox_quarantine (
  msg_id TEXT PRIMARY KEY,
  sender_device_id TEXT,
  ciphertext_b64 TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_attempt_at_ms INTEGER NOT NULL DEFAULT 0,
  nacked_at_ms INTEGER NOT NULL DEFAULT 0,
  attested_from_device_id TEXT
);
CREATE INDEX IF NOT EXISTS inbox_quarantine_sender_idx ON inbox_quarantine(sender_device_id);
)";
inline constexpr const char* kInboxQuarantineCreatedIdx
    = "CREATE INDEX IF NOT EXISTS inbox_quarantine_created_idx ON inbox_quarantine(created_at_ms);";

inline constexpr const char* kInboundJournal = R"(CREATE TABLE IF NOT EXISTS inbound_journal (
  msg_id TEXT PRIMARY KEY,
  sender_device_id TEXT,
  plaintext_b64 TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS inbound_journal_created_idx ON inbound_journal(created_at_ms);
)";

inline constexpr const char* kPendingAcks = R"(CREATE TABLE IF NOT EXISTS pending_acks (
  msg_id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL
);)";

inline constexpr const char* kPendingReceipts = R"(CREATE TABLE IF NOT EXISTS pending_receipts (
  peer_device_id TEXT NOT NULL,
  payload_event_id TEXT NOT NULL,
  peer_profile_id TEXT,
  convo_id TEXT,
  status TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (peer_device_id, payload_event_id)
);
CREATE INDEX IF NOT EXISTS pending_receipts_updated_idx ON pending_receipts(updated_at_ms ASC, peer_device_id ASC);
CREATE INDEX IF NOT EXISTS pending_receipts_profile_idx ON pending_receipts(peer_profile_id, updated_at_ms ASC);
)";

inline constexpr const char* kDeliveryReceiptsPending = R"(CREATE TABLE IF NOT EXISTS delivery_receipts_pending (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  payload_event_id TEXT NOT NULL,
  status TEXT NOT NULL,
  sender_device_id TEXT,
  sender_profile_id TEXT,
  created_at_ms INTEGER NOT NULL,
  applied_at_ms INTEGER
);
CREATE INDEX IF NOT EXISTS delivery_receipts_pending_payload_idx ON delivery_receipts_pending(payload_event_id, created_at_ms DESC);
)";

inline constexpr const char* kPendingCallSignals = R"(CREATE TABLE IF NOT EXISTS pending_call_signals (
  signal_id TEXT PRIMARY KEY,
  call_id TEXT NOT NULL,
  call_attempt_id TEXT NOT NULL,
  action TEXT NOT NULL,
  from_profile_id TEXT NOT NULL,
  from_device_id TEXT,
  payload_json TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  stored_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_call_signals_stored_idx ON pending_call_signals(stored_at_ms);
)";

inline constexpr const char* kLocalKv = "CREATE TABLE IF NOT EXISTS local_kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);";

// ---- Ratchet sessions and devices ----

inline constexpr const char* kSessionsV3 = R"(CREATE TABLE IF NOT EXISTS sessions_v3 (
  peer_device_id TEXT PRIMARY KEY,
  root_key_b64 TEXT NOT NULL,
  dh_self_seed_b64 TEXT NOT NULL,
  dh_self_pub_b64 TEXT NOT NULL,
  dh_remote_pub_b64 TEXT,
  send_chain_key_b64 TEXT,
  recv_chain_key_b64 TEXT,
  ns INTEGER NOT NULL,
  nr INTEGER NOT NULL,
  pn INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  initiator_pending_at_ms INTEGER NOT NULL DEFAULT 0,
  epoch INTEGER NOT NULL DEFAULT 0,
  handshake_base_pub_b64 TEXT,
  pending_prekey_header_json TEXT
);
CREATE INDEX IF NOT EXISTS sessions_v3_updated_idx ON sessions_v3(updated_at_ms);
)";

// The archive as the repair makes it: its first twelve columns.
inline constexpr const char* kSessionsV3ArchiveBase = R"(CREATE TABLE IF NOT EXISTS sessions_v3_archive (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  peer_device_id TEXT NOT NULL,
  root_key_b64 TEXT NOT NULL,
  dh_self_seed_b64 TEXT NOT NULL,
  dh_self_pub_b64 TEXT NOT NULL,
  dh_remote_pub_b64 TEXT,
  send_chain_key_b64 TEXT,
  recv_chain_key_b64 TEXT,
  ns INTEGER NOT NULL,
  nr INTEGER NOT NULL,
  pn INTEGER NOT NULL,
  archived_at_ms INTEGER NOT NULL
);)";
inline constexpr const char* kSessionsV3Archive = R"(CREATE TABLE IF NOT EXISTS sessions_v3_archive (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  peer_device_id TEXT NOT NULL,
  root_key_b64 TEXT NOT NULL,
  dh_self_seed_b64 TEXT NOT NULL,
  dh_self_pub_b64 TEXT NOT NULL,
  dh_remote_pub_b64 TEXT,
  send_chain_key_b64 TEXT,
  recv_chain_key_b64 TEXT,
  ns INTEGER NOT NULL,
  nr INTEGER NOT NULL,
  pn INTEGER NOT NULL,
  archived_at_ms INTEGER NOT NULL,
  handshake_base_pub_b64 TEXT
);)";
inline constexpr const char* kSessionsV3ArchiveIdx
    = "CREATE INDEX IF NOT EXISTS sessions_v3_archive_peer_idx ON sessions_v3_archive(peer_device_id, id);";

inline constexpr const char* kSkippedMessageKeys = R"(CREATE TABLE IF NOT EXISTS skipped_message_keys (
  peer_device_id TEXT NOT NULL,
  dh_pub_b64 TEXT NOT NULL,
  msg_num INTEGER NOT NULL,
  mk_b64 TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (peer_device_id, dh_pub_b64, msg_num)
);
CREATE INDEX IF NOT EXISTS skipped_message_keys_peer_idx ON skipped_message_keys(peer_device_id);
)";

inline constexpr const char* kSessions = R"(CREATE TABLE IF NOT EXISTS sessions (
  peer_device_id TEXT PRIMARY KEY,
  root_key_b64 TEXT NOT NULL,
  send_chain_key_b64 TEXT NOT NULL,
  recv_chain_key_b64 TEXT NOT NULL,
  send_count INTEGER NOT NULL,
  recv_count INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_updated_idx ON sessions(updated_at_ms);
)";

inline constexpr const char* kDeviceCaps = R"(CREATE TABLE IF NOT EXISTS device_caps (
  device_id TEXT PRIMARY KEY,
  caps TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);)";

// ---- Rooms ----

inline constexpr const char* kGroupSettings = R"(CREATE TABLE IF NOT EXISTS group_settings (
  group_id TEXT PRIMARY KEY,
  owner_profile_id TEXT NOT NULL,
  description TEXT,
  avatar_path TEXT,
  avatar_hash TEXT,
  reactions_mode TEXT NOT NULL DEFAULT 'all',
  allow_text INTEGER NOT NULL DEFAULT 1,
  allow_media INTEGER NOT NULL DEFAULT 1,
  allow_add_members INTEGER NOT NULL DEFAULT 1,
  allow_pin_messages INTEGER NOT NULL DEFAULT 1,
  allow_change_group_info INTEGER NOT NULL DEFAULT 1,
  allow_change_tag INTEGER NOT NULL DEFAULT 0,
  join_approval_required INTEGER NOT NULL DEFAULT 0,
  slow_mode_seconds INTEGER NOT NULL DEFAULT 0,
  chat_history_visible INTEGER NOT NULL DEFAULT 0,
  pinned_message_event_id TEXT,
  state_version INTEGER NOT NULL DEFAULT 0,
  membership_version INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  cover_id TEXT,
  frame_id TEXT,
  name_emoji TEXT,
  parent_room_id TEXT,
  room_kind TEXT NOT NULL DEFAULT 'room',
  allow_members_create_topics INTEGER NOT NULL DEFAULT 0
);)";
// The repair's form: twenty-three columns.
inline constexpr const char* kGroupSettingsRepair = R"(CREATE TABLE IF NOT EXISTS group_settings (
  group_id TEXT PRIMARY KEY,
  owner_profile_id TEXT NOT NULL,
  description TEXT,
  avatar_path TEXT,
  avatar_hash TEXT,
  reactions_mode TEXT NOT NULL DEFAULT 'all',
  allow_text INTEGER NOT NULL DEFAULT 1,
  allow_media INTEGER NOT NULL DEFAULT 1,
  allow_add_members INTEGER NOT NULL DEFAULT 1,
  allow_pin_messages INTEGER NOT NULL DEFAULT 1,
  allow_change_group_info INTEGER NOT NULL DEFAULT 1,
  allow_change_tag INTEGER NOT NULL DEFAULT 0,
  join_approval_required INTEGER NOT NULL DEFAULT 0,
  slow_mode_seconds INTEGER NOT NULL DEFAULT 0,
  chat_history_visible INTEGER NOT NULL DEFAULT 0,
  pinned_message_event_id TEXT,
  cover_id TEXT,
  frame_id TEXT,
  name_emoji TEXT,
  state_version INTEGER NOT NULL DEFAULT 0,
  membership_version INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);)";
inline constexpr const char* kGroupSettingsOwnerIdx
    = "CREATE INDEX IF NOT EXISTS group_settings_owner_idx ON group_settings(owner_profile_id);";
inline constexpr const char* kGroupSettingsParentIdx
    = "CREATE INDEX IF NOT EXISTS group_settings_parent_idx ON group_settings(parent_room_id);";

inline constexpr const char* kGroupMembers = R"(CREATE TABLE IF NOT EXISTS group_members (
  group_id TEXT NOT NULL,
  member_profile_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (group_id, member_profile_id)
);
CREATE INDEX IF NOT EXISTS group_members_group_idx ON group_members(group_id);
CREATE INDEX IF NOT EXISTS group_members_member_idx ON group_members(member_profile_id);
)";

inline constexpr const char* kGroupAdmins = R"(CREATE TABLE IF NOT EXISTS group_admins (
  group_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (group_id, profile_id)
);
CREATE INDEX IF NOT EXISTS group_admins_group_idx ON group_admins(group_id);
CREATE INDEX IF NOT EXISTS group_admins_profile_idx ON group_admins(profile_id);
)";

inline constexpr const char* kGroupMemberships = R"(CREATE TABLE IF NOT EXISTS group_memberships (
  group_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  status TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'member',
  source_link_id TEXT,
  tag TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (group_id, profile_id)
);)";
inline constexpr const char* kGroupMembershipsIndexes = R"(
CREATE INDEX IF NOT EXISTS group_memberships_group_status_idx ON group_memberships(group_id, status, created_at_ms ASC);
CREATE INDEX IF NOT EXISTS group_memberships_profile_idx ON group_memberships(profile_id, updated_at_ms DESC);
)";

inline constexpr const char* kGroupInviteLinks = R"(CREATE TABLE IF NOT EXISTS group_invite_links (
  link_id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  created_by_profile_id TEXT NOT NULL,
  expires_at_ms INTEGER,
  max_uses INTEGER,
  use_count INTEGER NOT NULL DEFAULT 0,
  requires_approval INTEGER NOT NULL DEFAULT 0,
  allowed_role TEXT NOT NULL DEFAULT 'member',
  is_revoked INTEGER NOT NULL DEFAULT 0,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS group_invite_links_group_idx ON group_invite_links(group_id, updated_at_ms DESC);
)";

inline constexpr const char* kGroupPostingState = R"(CREATE TABLE IF NOT EXISTS group_posting_state (
  group_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  last_admitted_at_ms INTEGER,
  next_allowed_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (group_id, profile_id)
);
CREATE INDEX IF NOT EXISTS group_posting_state_group_updated_idx ON group_posting_state(group_id, updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS group_posting_state_profile_next_idx ON group_posting_state(profile_id, next_allowed_at_ms DESC);
)";

inline constexpr const char* kRoomTopics = R"(CREATE TABLE IF NOT EXISTS room_topics (
  room_id TEXT PRIMARY KEY,
  topics_json TEXT NOT NULL,
  synced_at_ms INTEGER NOT NULL
);)";

inline constexpr const char* kDeferredRoomInbound = R"(CREATE TABLE IF NOT EXISTS deferred_room_inbound (
  synthetic_event_id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  sender_profile_id TEXT NOT NULL,
  sender_device_id TEXT,
  command_text TEXT NOT NULL,
  msg_id TEXT,
  ciphertext_b64 TEXT,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS deferred_room_inbound_group_idx ON deferred_room_inbound(group_id, sender_profile_id);
CREATE INDEX IF NOT EXISTS deferred_room_inbound_created_idx ON deferred_room_inbound(created_at_ms);
)";

inline constexpr const char* kRoomCallSessions = R"(CREATE TABLE IF NOT EXISTS room_call_sessions (
  group_id TEXT PRIMARY KEY,
  call_id TEXT NOT NULL,
  state TEXT NOT NULL,
  media_type TEXT NOT NULL,
  created_by_profile_id TEXT NOT NULL,
  created_by_device_id TEXT NOT NULL,
  state_version INTEGER NOT NULL DEFAULT 0,
  started_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  expires_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS room_call_participants (
  group_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  join_state TEXT NOT NULL,
  supports_video INTEGER NOT NULL DEFAULT 0,
  supports_screen_share INTEGER NOT NULL DEFAULT 0,
  muted INTEGER NOT NULL DEFAULT 0,
  deafened INTEGER NOT NULL DEFAULT 0,
  video_enabled INTEGER NOT NULL DEFAULT 0,
  screen_share_enabled INTEGER NOT NULL DEFAULT 0,
  speaking INTEGER NOT NULL DEFAULT 0,
  joined_at_ms INTEGER NOT NULL,
  left_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (group_id, call_id, profile_id, device_id)
);
CREATE INDEX IF NOT EXISTS room_call_sessions_state_updated_idx ON room_call_sessions(state, updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS room_call_sessions_expires_idx ON room_call_sessions(expires_at_ms);
CREATE INDEX IF NOT EXISTS room_call_participants_group_updated_idx ON room_call_participants(group_id, updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS room_call_participants_profile_updated_idx ON room_call_participants(profile_id, updated_at_ms DESC);
)";

inline constexpr const char* kRoomMessageReceipts = R"(CREATE TABLE IF NOT EXISTS room_message_receipts (
  payload_event_id TEXT NOT NULL,
  reader_profile_id TEXT NOT NULL,
  reader_device_id TEXT,
  status TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (payload_event_id, reader_profile_id)
);
CREATE INDEX IF NOT EXISTS room_message_receipts_payload_updated_idx ON room_message_receipts(payload_event_id, updated_at_ms DESC);
CREATE INDEX IF NOT EXISTS room_message_receipts_reader_updated_idx ON room_message_receipts(reader_profile_id, updated_at_ms DESC);
)";

inline constexpr const char* kRoomSendKeys = R"(CREATE TABLE IF NOT EXISTS room_send_keys (
  room_id TEXT PRIMARY KEY,
  epoch INTEGER NOT NULL,
  chain_key BLOB NOT NULL,
  counter INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  signing_seed BLOB
);)";
inline constexpr const char* kRoomRecvKeys = R"(CREATE TABLE IF NOT EXISTS room_recv_keys (
  room_id TEXT NOT NULL,
  sender_device_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  chain_key BLOB NOT NULL,
  counter INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  signing_pub BLOB,
  PRIMARY KEY (room_id, sender_device_id, epoch)
);)";
inline constexpr const char* kRoomSkippedKeys = R"(CREATE TABLE IF NOT EXISTS room_skipped_keys (
  room_id TEXT NOT NULL,
  sender_device_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  counter INTEGER NOT NULL,
  message_key BLOB NOT NULL,
  created_at_ms INTEGER NOT NULL,
  PRIMARY KEY (room_id, sender_device_id, epoch, counter)
);
CREATE INDEX IF NOT EXISTS room_skipped_keys_room_idx ON room_skipped_keys(room_id, sender_device_id, epoch);
)";
inline constexpr const char* kRoomKeyDelivery = R"(CREATE TABLE IF NOT EXISTS room_key_delivery (
  room_id TEXT NOT NULL,
  peer_device_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  delivered_at_ms INTEGER NOT NULL,
  confirmed_epoch INTEGER NOT NULL DEFAULT -1,
  confirmed_at_ms INTEGER NOT NULL DEFAULT 0,
  raw_epoch INTEGER NOT NULL DEFAULT -1,
  PRIMARY KEY (room_id, peer_device_id)
);)";
inline constexpr const char* kRoomMemberSnapshot = R"(CREATE TABLE IF NOT EXISTS room_member_snapshot (
  room_id TEXT PRIMARY KEY,
  device_ids_csv TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);)";

inline constexpr const char* kRoomOutboundTables = R"(CREATE TABLE IF NOT EXISTS room_outbound_envelopes (
  payload_event_id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  envelope TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS device_caps (
  device_id TEXT PRIMARY KEY,
  caps TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS room_outbound_resends (
  payload_event_id TEXT NOT NULL,
  member_profile_id TEXT NOT NULL,
  resent_at_ms INTEGER NOT NULL,
  PRIMARY KEY (payload_event_id, member_profile_id)
);
CREATE TABLE IF NOT EXISTS room_outbound_wires (
  payload_event_id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  wire_b64 TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS room_outbound_wires_room_idx ON room_outbound_wires(room_id, created_at_ms);
)";

// ---- Contacts and profiles ----

inline constexpr const char* kContacts = R"(CREATE TABLE IF NOT EXISTS contacts (
  contact_profile_id TEXT PRIMARY KEY,
  display_name TEXT,
  display_name_is_custom INTEGER NOT NULL DEFAULT 0,
  avatar_path TEXT,
  contact_emoji TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS contacts_updated_idx ON contacts(updated_at_ms);
)";

inline constexpr const char* kContactDevices = R"(CREATE TABLE IF NOT EXISTS contact_devices (
  contact_profile_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  identity_key_pub_b64 TEXT NOT NULL,
  signed_prekey_pub_b64 TEXT NOT NULL,
  signed_prekey_sig_b64 TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  verified_at_ms INTEGER,
  approved_at_ms INTEGER,
  PRIMARY KEY (contact_profile_id, device_id)
);
CREATE INDEX IF NOT EXISTS contact_devices_profile_idx ON contact_devices(contact_profile_id);
)";

inline constexpr const char* kContactVerification = R"(CREATE TABLE IF NOT EXISTS contact_verification (
  contact_profile_id TEXT PRIMARY KEY,
  verified_ever_at_ms INTEGER NOT NULL,
  account_identity_pub_b64 TEXT,
  account_identity_pinned_at_ms INTEGER
);)";

inline constexpr const char* kProfileMeta = R"(CREATE TABLE IF NOT EXISTS profile_meta (
  profile_id TEXT PRIMARY KEY,
  nickname TEXT,
  avatar_path TEXT,
  bio TEXT,
  privacy_audience_json TEXT,
  frame_id TEXT,
  cover_id TEXT,
  last_seen_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL,
  cover_path TEXT,
  emoji_status TEXT
);)";
// The repair's form: the first nine columns.
inline constexpr const char* kProfileMetaRepair = R"(CREATE TABLE IF NOT EXISTS profile_meta (
  profile_id TEXT PRIMARY KEY,
  nickname TEXT,
  avatar_path TEXT,
  bio TEXT,
  privacy_audience_json TEXT,
  frame_id TEXT,
  cover_id TEXT,
  last_seen_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL
);)";
inline constexpr const char* kProfileMetaIdx
    = "CREATE INDEX IF NOT EXISTS profile_meta_updated_idx ON profile_meta(updated_at_ms);";

inline constexpr const char* kRequests = R"(CREATE TABLE IF NOT EXISTS requests (
  contact_profile_id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS requests_status_updated_idx ON requests(status, updated_at_ms);
)";

inline constexpr const char* kBlockedProfiles = R"(CREATE TABLE IF NOT EXISTS blocked_profiles (
  blocked_profile_id TEXT PRIMARY KEY,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS blocked_profiles_created_idx ON blocked_profiles(created_at_ms);
)";

inline constexpr const char* kDeviceProfiles = R"(CREATE TABLE IF NOT EXISTS device_profiles (
  device_id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS device_profiles_profile_idx ON device_profiles(profile_id);
)";

// ---- Stickers, attachments, uploads, call journal, official ----

inline constexpr const char* kStickerPacks = R"(CREATE TABLE IF NOT EXISTS sticker_packs (
  pack_id TEXT NOT NULL,
  pack_version INTEGER NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  icon_sticker_id TEXT NOT NULL,
  icon_emoji_hint TEXT NOT NULL DEFAULT '',
  featured_rank INTEGER,
  tags_json TEXT NOT NULL DEFAULT '[]',
  installed INTEGER NOT NULL DEFAULT 0,
  sticker_count INTEGER NOT NULL DEFAULT 0,
  updated_at_ms INTEGER NOT NULL,
  installed_at_ms INTEGER,
  share_mode TEXT NOT NULL DEFAULT 'sent_only',
  PRIMARY KEY (pack_id, pack_version)
);)";
inline constexpr const char* kStickerPacksIdx
    = "CREATE INDEX IF NOT EXISTS sticker_packs_featured_idx ON sticker_packs(installed DESC, featured_rank ASC, title "
      "COLLATE NOCASE ASC);";
inline constexpr const char* kStickerPackStickers = R"(CREATE TABLE IF NOT EXISTS sticker_pack_stickers (
  pack_id TEXT NOT NULL,
  pack_version INTEGER NOT NULL,
  sticker_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  local_path TEXT NOT NULL DEFAULT '',
  format TEXT NOT NULL,
  animated INTEGER NOT NULL DEFAULT 0,
  emoji_hint TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  keywords_json TEXT NOT NULL DEFAULT '[]',
  sha256_b64 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  downloaded_at_ms INTEGER,
  last_accessed_at_ms INTEGER,
  blob_id TEXT NOT NULL DEFAULT '',
  blob_file_key_b64 TEXT NOT NULL DEFAULT '',
  blob_access_token_b64 TEXT NOT NULL DEFAULT '',
  blob_expires_at_ms INTEGER,
  PRIMARY KEY (pack_id, pack_version, sticker_id)
);)";
inline constexpr const char* kStickerPackStickersIdx
    = "CREATE INDEX IF NOT EXISTS sticker_pack_stickers_pack_idx ON sticker_pack_stickers(pack_id, pack_version, "
      "sticker_id);";

inline constexpr const char* kRecentStickers = R"(CREATE TABLE IF NOT EXISTS recent_stickers (
  profile_id TEXT NOT NULL,
  pack_id TEXT NOT NULL,
  pack_version INTEGER NOT NULL,
  sticker_id TEXT NOT NULL,
  last_used_at_ms INTEGER NOT NULL,
  use_count INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (profile_id, pack_id, pack_version, sticker_id)
);
CREATE INDEX IF NOT EXISTS recent_stickers_profile_last_used_idx ON recent_stickers(profile_id, last_used_at_ms DESC);
)";

inline constexpr const char* kAttachments = R"(CREATE TABLE IF NOT EXISTS attachments (
  blob_id TEXT PRIMARY KEY,
  file_key_b64 TEXT NOT NULL,
  access_token_b64 TEXT NOT NULL DEFAULT '',
  mime TEXT,
  plaintext_size_bytes INTEGER NOT NULL,
  ciphertext_size_bytes INTEGER NOT NULL,
  expires_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS attachments_expires_idx ON attachments(expires_at_ms);
)";

inline constexpr const char* kPendingUploadsAndOfficial = R"(CREATE TABLE IF NOT EXISTS pending_uploads (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  convo_id TEXT NOT NULL,
  spec_cipher_b64 TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS official_feed (
  seq INTEGER PRIMARY KEY,
  post_id TEXT NOT NULL,
  raw TEXT NOT NULL,
  sig TEXT NOT NULL,
  read_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS official_notices (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  read_at_ms INTEGER,
  resolved_at_ms INTEGER,
  detail TEXT
);
)";

inline constexpr const char* kCallJournal = R"(CREATE TABLE IF NOT EXISTS call_journal (
  call_id TEXT NOT NULL,
  call_attempt_id TEXT PRIMARY KEY,
  convo_id TEXT NOT NULL,
  peer_profile_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  scope TEXT NOT NULL,
  media_type TEXT NOT NULL,
  result TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  connected_at_ms INTEGER,
  ended_at_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  end_reason TEXT,
  peer_display_name TEXT,
  peer_avatar_path TEXT,
  did_connect INTEGER NOT NULL DEFAULT 0,
  had_video INTEGER NOT NULL DEFAULT 0,
  had_screen_share INTEGER NOT NULL DEFAULT 0,
  quality_summary_json TEXT,
  created_local_event_id TEXT,
  synced_chat_event_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  acknowledged_at_ms INTEGER,
  failure_code TEXT
);
CREATE INDEX IF NOT EXISTS call_journal_convo_ended_idx ON call_journal(convo_id, ended_at_ms DESC);
CREATE INDEX IF NOT EXISTS call_journal_peer_ended_idx ON call_journal(peer_profile_id, ended_at_ms DESC);
)";
inline constexpr const char* kCallJournalAckIdx
    = "CREATE INDEX IF NOT EXISTS call_journal_convo_result_ack_idx ON call_journal(convo_id, result, "
      "acknowledged_at_ms, ended_at_ms DESC);";

} // namespace quorvell::schema_sql
