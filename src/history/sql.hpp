/*
 * Holds the SQL for the two tables, conversations and turns, which are joined by machine and
 * conversation id. Parameters are numbered, and callers bind their values in that order, so
 * renumbering a statement means changing its caller too. A conversation's `size` column is a
 * stored sum that the statements changing turns do not update; refresh_size has to follow them.
 */
#pragma once
// Every statement the history store runs, in one place. The line breaks and indentation inside
// the texts are part of the statements as stored files and traces show them; keep them as they are.

namespace qel::history::sql {

// Runs at every open, hence IF NOT EXISTS throughout; an existing table is not altered by editing
// this text. No foreign key ties turns to conversations, so deleting a conversation does not
// remove its turns.
inline constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS conversations (\n           machine TEXT NOT NULL, id TEXT NOT NULL, session TEXT NOT NULL, sync_rev INTEGER NOT NULL,\n           opened_at INTEGER NOT NULL, size INTEGER NOT NULL, PRIMARY KEY (machine, id));\n         CREATE TABLE IF NOT EXISTS turns (\n           machine TEXT NOT NULL, conversation TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL,\n           rev INTEGER NOT NULL, size INTEGER NOT NULL, cursor TEXT, data TEXT NOT NULL,\n           PRIMARY KEY (machine, conversation, id));\n         CREATE INDEX IF NOT EXISTS turns_seq ON turns (machine, conversation, seq);";
inline constexpr const char* read_user_version = "PRAGMA user_version";
inline constexpr const char* write_user_version = "PRAGMA user_version = 1";
inline constexpr const char* quick_check = "PRAGMA quick_check";

// Conversations alone are summed because each `size` already includes its turns. COALESCE gives 0
// for an empty table, where SUM is NULL.
inline constexpr const char* total_size = "SELECT COALESCE(SUM(size), 0) FROM conversations";
// For a session of length 200 with turns of 1000 and 500 the size becomes 1700. Without COALESCE a
// conversation with no turns would get NULL, which the column rejects.
inline constexpr const char* refresh_size =
    "UPDATE conversations SET size = length(session)\n           + (SELECT COALESCE(SUM(size), 0) FROM turns WHERE machine = ?1 AND conversation = ?2)\n         WHERE machine = ?1 AND id = ?2";

inline constexpr const char* clear = "DELETE FROM turns; DELETE FROM conversations;";
inline constexpr const char* vacuum = "VACUUM";

inline constexpr const char* list_sessions = "SELECT session FROM conversations WHERE machine = ?1";

inline constexpr const char* load_conversation =
    "SELECT session, sync_rev FROM conversations WHERE machine = ?1 AND id = ?2";
// `opened_at` is a counter, not a time: if the highest value on any machine is 7, the opened
// conversation gets 8.
inline constexpr const char* mark_opened =
    "UPDATE conversations SET opened_at = (SELECT COALESCE(MAX(opened_at), 0) + 1 FROM conversations)\n                     WHERE machine = ?1 AND id = ?2";
inline constexpr const char* oldest_turn =
    "SELECT seq, cursor FROM turns WHERE machine = ?1 AND conversation = ?2 ORDER BY seq LIMIT 1";
// Descending order makes LIMIT take the turns nearest below ?3 instead of the oldest ones.
inline constexpr const char* page_turns =
    "SELECT seq, data FROM turns WHERE machine = ?1 AND conversation = ?2 AND seq < ?3\n                 ORDER BY seq DESC LIMIT ?4";

// A new conversation counts as the most recently opened and starts with size 0 until refresh_size
// runs. Saving an existing one keeps its `opened_at`, so it does not move in the trimming order.
inline constexpr const char* upsert_conversation =
    "INSERT INTO conversations (machine, id, session, sync_rev, opened_at, size)\n                 VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(opened_at), 0) + 1 FROM conversations), 0)\n                 ON CONFLICT (machine, id) DO UPDATE SET session = excluded.session, sync_rev = excluded.sync_rev";
// With revision 5 stored, an incoming 4 changes nothing, while another 5 overwrites the turn. An
// incoming turn without a cursor keeps the stored cursor.
inline constexpr const char* upsert_turn =
    "INSERT INTO turns (machine, conversation, id, seq, rev, size, cursor, data)\n                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n                     ON CONFLICT (machine, conversation, id) DO UPDATE SET seq = excluded.seq, rev = excluded.rev,\n                       size = excluded.size, cursor = COALESCE(excluded.cursor, turns.cursor), data = excluded.data\n                     WHERE excluded.rev >= turns.rev";

inline constexpr const char* conversation_ids = "SELECT id FROM conversations WHERE machine = ?1";
inline constexpr const char* delete_conversation_turns = "DELETE FROM turns WHERE machine = ?1 AND conversation = ?2";
inline constexpr const char* delete_conversation = "DELETE FROM conversations WHERE machine = ?1 AND id = ?2";
inline constexpr const char* delete_machine_turns = "DELETE FROM turns WHERE machine = ?1";
inline constexpr const char* delete_machine_conversations = "DELETE FROM conversations WHERE machine = ?1";

// The inner join leaves out conversations without turns, which have nothing to trim. It covers all
// machines, as the quota does.
inline constexpr const char* trim_candidates =
    "SELECT c.machine, c.id, SUM(t.size) FROM conversations c\n                 JOIN turns t ON t.machine = c.machine AND t.conversation = c.id\n                 GROUP BY c.machine, c.id ORDER BY c.opened_at";
inline constexpr const char* turn_sizes =
    "SELECT id, size, cursor IS NOT NULL FROM turns WHERE machine = ?1 AND conversation = ?2 ORDER BY seq";
inline constexpr const char* delete_turn = "DELETE FROM turns WHERE machine = ?1 AND conversation = ?2 AND id = ?3";
// Does nothing while a turn remains, so it can run after every trimmed conversation.
inline constexpr const char* reset_emptied_sync_rev =
    "UPDATE conversations SET sync_rev = 0 WHERE machine = ?1 AND id = ?2\n                 AND NOT EXISTS (SELECT 1 FROM turns WHERE machine = ?1 AND conversation = ?2)";

}  // namespace qel::history::sql
