-- A database as an early release left it: the six tables that later gained
-- columns, without those columns, with one row each.
CREATE TABLE accounts(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  display_name TEXT DEFAULT '',
  imap_host TEXT DEFAULT '',
  imap_port INTEGER DEFAULT 993,
  imap_tls INTEGER DEFAULT 1,
  smtp_host TEXT DEFAULT '',
  smtp_port INTEGER DEFAULT 465,
  smtp_tls INTEGER DEFAULT 1,
  username TEXT DEFAULT '',
  auth_type TEXT DEFAULT 'password',
  status TEXT DEFAULT 'unconfigured',
  status_reason TEXT DEFAULT '',
  sent_folder TEXT DEFAULT 'Sent',
  trash_folder TEXT DEFAULT 'Trash',
  token_endpoint TEXT DEFAULT '',
  client_id TEXT DEFAULT '',
  oauth_scope TEXT DEFAULT '',
  created_at INTEGER DEFAULT 0
);
CREATE TABLE folders(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  special_use TEXT DEFAULT '',
  uidvalidity INTEGER DEFAULT 0,
  highest_uid INTEGER DEFAULT 0,
  unread INTEGER DEFAULT 0,
  total INTEGER DEFAULT 0,
  UNIQUE(account_id, path)
);
CREATE TABLE messages(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  folder_path TEXT NOT NULL,
  uid INTEGER DEFAULT 0,
  subject TEXT DEFAULT '',
  from_addr TEXT DEFAULT '',
  to_addrs TEXT DEFAULT '',
  cc_addrs TEXT DEFAULT '',
  date_iso TEXT DEFAULT '',
  date_epoch INTEGER DEFAULT 0,
  body_text TEXT DEFAULT '',
  body_html TEXT DEFAULT '',
  snippet TEXT DEFAULT '',
  references_hdr TEXT DEFAULT '',
  in_reply_to TEXT DEFAULT '',
  seen INTEGER DEFAULT 0,
  flagged INTEGER DEFAULT 0,
  answered INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  draft INTEGER DEFAULT 0,
  UNIQUE(account_id, folder_path, uid)
);
CREATE TABLE attachments(
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  filename TEXT DEFAULT '',
  mime_type TEXT DEFAULT '',
  size_bytes INTEGER DEFAULT 0,
  local_path TEXT DEFAULT ''
);
CREATE TABLE drafts(
  id TEXT PRIMARY KEY,
  account_id TEXT DEFAULT '',
  to_json TEXT DEFAULT '[]',
  cc_json TEXT DEFAULT '[]',
  bcc_json TEXT DEFAULT '[]',
  subject TEXT DEFAULT '',
  body_html TEXT DEFAULT '',
  body_text TEXT DEFAULT '',
  attachment_ids_json TEXT DEFAULT '[]',
  updated_at INTEGER DEFAULT 0
);
CREATE TABLE op_queue(
  id TEXT PRIMARY KEY,
  account_id TEXT DEFAULT '',
  kind TEXT NOT NULL,
  payload_json TEXT DEFAULT '{}',
  status TEXT DEFAULT 'pending',
  attempts INTEGER DEFAULT 0,
  next_retry INTEGER DEFAULT 0,
  last_error TEXT DEFAULT '',
  created_at INTEGER DEFAULT 0
);
INSERT INTO accounts(id,email,status,created_at) VALUES('acc-old','old@example.org','connected',100);
INSERT INTO folders(id,account_id,path,special_use,unread,total) VALUES('fld-old','acc-old','INBOX','',1,1);
INSERT INTO messages(id,account_id,folder_path,uid,subject) VALUES('msg-old','acc-old','INBOX',7,'hello');
INSERT INTO attachments(id,message_id,filename) VALUES('att-old','msg-old','a.txt');
INSERT INTO drafts(id,account_id,subject) VALUES('dft-old','acc-old','draft');
INSERT INTO op_queue(id,account_id,kind,payload_json,status,created_at) VALUES('op-old','acc-old','send','{"to":"a@example.org","message_id":"old@example.org"}','pending',100);
