-- What a hosted project provides before any migration runs: the API roles, the
-- extensions schema with pgcrypto, and an auth schema with users, refresh tokens and
-- the claim readers. Applied once to a fresh local cluster, as its superuser.

create schema if not exists extensions;
create extension if not exists pgcrypto with schema extensions;

do $$
begin
  if not exists (select 1 from pg_roles where rolname = 'anon') then
    create role anon nologin noinherit;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'authenticated') then
    create role authenticated nologin noinherit;
  end if;
  if not exists (select 1 from pg_roles where rolname = 'service_role') then
    create role service_role nologin noinherit bypassrls;
  end if;
  -- The connection role of the REST side: it can only become one of the API roles.
  if not exists (select 1 from pg_roles where rolname = 'authenticator') then
    create role authenticator login noinherit;
  end if;
end
$$;

grant anon, authenticated, service_role to authenticator;

grant usage on schema public to anon, authenticated, service_role;
grant usage on schema extensions to anon, authenticated, service_role;
alter default privileges in schema public grant all on tables to anon, authenticated, service_role;
alter default privileges in schema public grant all on sequences to anon, authenticated, service_role;
alter default privileges in schema public grant all on functions to anon, authenticated, service_role;

create schema if not exists auth;
grant usage on schema auth to anon, authenticated, service_role;

create table if not exists auth.users (
  id uuid primary key default gen_random_uuid(),
  aud text not null default 'authenticated',
  role text not null default 'authenticated',
  email text unique,
  encrypted_password text not null,
  email_confirmed_at timestamptz,
  last_sign_in_at timestamptz,
  raw_app_meta_data jsonb not null default '{}'::jsonb,
  raw_user_meta_data jsonb not null default '{}'::jsonb,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

-- One row per signed-in session; created_at is when the session authenticated.
create table if not exists auth.sessions (
  id uuid primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists sessions_user_id_idx on auth.sessions (user_id);

-- Only a hash of each refresh token is kept; a token is spent by revoking its row.
create table if not exists auth.refresh_tokens (
  id bigserial primary key,
  token_hash text not null unique,
  user_id uuid not null references auth.users (id) on delete cascade,
  session_id uuid not null,
  parent_id bigint references auth.refresh_tokens (id) on delete set null,
  revoked boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create index if not exists refresh_tokens_user_id_idx on auth.refresh_tokens (user_id);
create index if not exists refresh_tokens_session_id_idx on auth.refresh_tokens (session_id);

revoke all on auth.users, auth.sessions, auth.refresh_tokens from public, anon, authenticated;

-- The claims of the request's token, which the devserver sets for each transaction.
create or replace function auth.jwt() returns jsonb
  language sql stable
as $$
  select nullif(current_setting('request.jwt.claims', true), '')::jsonb
$$;

create or replace function auth.uid() returns uuid
  language sql stable
as $$
  select nullif(auth.jwt() ->> 'sub', '')::uuid
$$;

create or replace function auth.role() returns text
  language sql stable
as $$
  select nullif(auth.jwt() ->> 'role', '')
$$;

grant execute on function auth.jwt(), auth.uid(), auth.role() to anon, authenticated, service_role;

-- Realtime: the table whose policies authorise private topics, the topic reader those
-- policies use, and the publication that names the tables whose changes are sent.
create schema if not exists realtime;
grant usage on schema realtime to anon, authenticated, service_role;

create table if not exists realtime.messages (
  id uuid primary key default gen_random_uuid(),
  topic text not null,
  extension text not null,
  event text,
  payload jsonb,
  private boolean default false,
  inserted_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
alter table realtime.messages enable row level security;
grant select, insert, update on realtime.messages to anon, authenticated, service_role;

create or replace function realtime.topic() returns text
  language sql stable
as $$
  select nullif(current_setting('realtime.topic', true), '')
$$;
grant execute on function realtime.topic() to anon, authenticated, service_role;

-- Without logical decoding here, PostgreSQL warns that the publication cannot stream.
set client_min_messages = error;
do $$
begin
  if not exists (select 1 from pg_publication where pubname = 'supabase_realtime') then
    create publication supabase_realtime;
  end if;
end
$$;
reset client_min_messages;

-- Storage: buckets and the metadata of their objects; policies on storage.objects decide
-- who may read and write. The bytes live in the devserver's data folder.
create schema if not exists storage;
grant usage on schema storage to anon, authenticated, service_role;

create table if not exists storage.buckets (
  id text primary key,
  name text not null unique,
  owner uuid,
  public boolean not null default false,
  file_size_limit bigint,
  allowed_mime_types text[],
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table if not exists storage.objects (
  id uuid primary key default gen_random_uuid(),
  bucket_id text not null references storage.buckets (id),
  name text not null,
  owner uuid default auth.uid(),
  metadata jsonb,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  last_accessed_at timestamptz not null default now(),
  unique (bucket_id, name)
);
alter table storage.buckets enable row level security;
alter table storage.objects enable row level security;
grant select on storage.buckets to anon, authenticated, service_role;
grant all on storage.objects to anon, authenticated, service_role;
grant all on storage.buckets to service_role;

-- The folders of an object name ("a/b/c.enc" gives {a,b}), its last segment and extension.
create or replace function storage.foldername(name text) returns text[]
  language sql immutable
as $$
  select (string_to_array(name, '/'))[1:greatest(array_length(string_to_array(name, '/'), 1) - 1, 0)]
$$;
create or replace function storage.filename(name text) returns text
  language sql immutable
as $$
  select (string_to_array(name, '/'))[array_length(string_to_array(name, '/'), 1)]
$$;
create or replace function storage.extension(name text) returns text
  language sql immutable
as $$
  select case when storage.filename(name) like '%.%' then reverse(split_part(reverse(storage.filename(name)), '.', 1)) else '' end
$$;
grant execute on function storage.foldername(text), storage.filename(text), storage.extension(text)
  to anon, authenticated, service_role;

-- Change capture of the devserver (a hosted project reads its write-ahead log instead):
-- a trigger on each published table queues the whole row image, and a notification
-- carries only the queue's name, so a row of any size arrives whole.
create schema if not exists devbackend;
create table if not exists devbackend.realtime_changes (
  id bigserial primary key,
  schema_name text not null,
  table_name text not null,
  event text not null,
  record jsonb,
  old_record jsonb,
  committed_at timestamptz not null default now()
);
revoke all on devbackend.realtime_changes from public, anon, authenticated, service_role;

create or replace function devbackend.capture_change() returns trigger
  language plpgsql security definer
  set search_path = pg_catalog
as $$
begin
  insert into devbackend.realtime_changes (schema_name, table_name, event, record, old_record)
  values (tg_table_schema, tg_table_name, tg_op,
          case when tg_op = 'DELETE' then null else to_jsonb(new) end,
          case when tg_op = 'INSERT' then null else to_jsonb(old) end);
  perform pg_notify('devbackend_realtime', '');
  return null;
end
$$;

-- Puts the capture trigger on every table of the publication (and takes it off tables
-- that left it); the devserver calls it at start.
create or replace function devbackend.sync_capture_triggers() returns void
  language plpgsql
as $$
declare
  t record;
begin
  for t in
    select c.oid::regclass as rel
    from pg_trigger g join pg_class c on c.oid = g.tgrelid join pg_namespace n on n.oid = c.relnamespace
    where g.tgname = 'devbackend_capture'
      and not exists (select 1 from pg_publication_tables p
                      where p.pubname = 'supabase_realtime' and p.schemaname = n.nspname and p.tablename = c.relname)
  loop
    execute format('drop trigger devbackend_capture on %s', t.rel);
  end loop;
  for t in
    select format('%I.%I', p.schemaname, p.tablename)::regclass as rel
    from pg_publication_tables p
    where p.pubname = 'supabase_realtime'
      and not exists (select 1 from pg_trigger g
                      where g.tgname = 'devbackend_capture'
                        and g.tgrelid = format('%I.%I', p.schemaname, p.tablename)::regclass)
  loop
    execute format('create trigger devbackend_capture after insert or update or delete on %s'
                   ' for each row execute function devbackend.capture_change()', t.rel);
  end loop;
end
$$;

-- Whether the row may be selected by each subscriber ({role, claims}), judged by the
-- table's privileges and its select policies evaluated on the row image as that role
-- with those claims. Answers the positions (from 1) of the subscribers that may.
create or replace function devbackend.visible_to(p_table regclass, p_row jsonb, p_subscribers jsonb)
  returns int[]
  language plpgsql
  set search_path = pg_catalog
as $$
declare
  v_rls boolean;
  v_name text;
  v_role text;
  v_expr text;
  v_ok boolean;
  v_out int[] := '{}';
  v_exprs jsonb := '{}';
  v_seen jsonb := '{}';  -- identity -> whether it may: many channels of one account cost one check
  v_key text;
  i int := 0;
  s jsonb;
begin
  select c.relrowsecurity, c.relname into v_rls, v_name from pg_class c where c.oid = p_table;
  for s in select * from jsonb_array_elements(p_subscribers) loop
    i := i + 1;
    v_key := jsonb_build_array(s -> 'role', s -> 'claims')::text;
    if v_seen ? v_key then
      if (v_seen ->> v_key)::boolean then v_out := v_out || i; end if;
      continue;
    end if;
    v_seen := v_seen || jsonb_build_object(v_key, false);
    v_role := s ->> 'role';
    if v_role not in ('anon', 'authenticated', 'service_role') then continue; end if;
    -- A table readable column by column counts; the feed leaves out the columns it may not read.
    if not has_any_column_privilege(v_role, p_table, 'SELECT') then continue; end if;
    if v_role = 'service_role' or not v_rls then
      v_out := v_out || i;
      v_seen := v_seen || jsonb_build_object(v_key, true);
      continue;
    end if;
    if v_exprs ? v_role then
      v_expr := v_exprs ->> v_role;
    else
      select coalesce((select string_agg('(' || pg_get_expr(p.polqual, p.polrelid) || ')', ' or ')
                       from pg_policy p
                       where p.polrelid = p_table and p.polpermissive and p.polcmd in ('r', '*')
                         and p.polqual is not null
                         and (p.polroles = '{0}' or (select oid from pg_roles where rolname = v_role) = any (p.polroles))),
                      'false')
             || coalesce((select ' and ' || string_agg('(' || pg_get_expr(p.polqual, p.polrelid) || ')', ' and ')
                          from pg_policy p
                          where p.polrelid = p_table and not p.polpermissive and p.polcmd in ('r', '*')
                            and p.polqual is not null
                            and (p.polroles = '{0}' or (select oid from pg_roles where rolname = v_role) = any (p.polroles))),
                         '')
        into v_expr;
      v_exprs := v_exprs || jsonb_build_object(v_role, v_expr);
    end if;
    begin
      perform set_config('request.jwt.claims', coalesce(s -> 'claims', '{}')::text, true);
      perform set_config('role', v_role, true);
      execute format('select coalesce((%s), false) from (select (jsonb_populate_record(null::%s, $1)).*) as %I',
                     v_expr, p_table, v_name)
        into v_ok using p_row;
      reset role;
      if v_ok then
        v_out := v_out || i;
        v_seen := v_seen || jsonb_build_object(v_key, true);
      end if;
    exception when others then
      reset role;
    end;
  end loop;
  perform set_config('request.jwt.claims', '', true);
  return v_out;
end
$$;
revoke all on function devbackend.visible_to(regclass, jsonb, jsonb) from public;

-- The rights of a role with its claims on a private topic, in one statement: a probe row
-- written past the policies and read back as the caller (read), and the message itself
-- written as the caller (write). Everything it does is undone before it answers.
-- Answers 1 for read, 2 for write, or both.
create or replace function devbackend.topic_rights(p_topic text, p_role text, p_claims jsonb, p_event text,
                                                   p_payload jsonb)
  returns int
  language plpgsql
  set search_path = pg_catalog
as $$
declare
  v_probe uuid;
  v_rights int := 0;
begin
  if p_role not in ('anon', 'authenticated', 'service_role') then return 0; end if;
  begin
    insert into realtime.messages (topic, extension, private) values (p_topic, 'broadcast', true) returning id into v_probe;
    perform set_config('request.jwt.claims', coalesce(p_claims, '{}')::text, true);
    perform set_config('realtime.topic', p_topic, true);
    perform set_config('role', p_role, true);
    begin
      if exists (select 1 from realtime.messages where id = v_probe) then v_rights := 1; end if;
    exception when others then null;
    end;
    begin
      insert into realtime.messages (topic, extension, private, event, payload)
      values (p_topic, 'broadcast', true, p_event, p_payload);
      v_rights := v_rights | 2;
    exception when others then null;
    end;
    raise exception using errcode = 'VL001', message = v_rights::text;
  exception when sqlstate 'VL001' then
    return sqlerrm::int;
  end;
end
$$;
revoke all on function devbackend.topic_rights(text, text, jsonb, text, jsonb) from public;
