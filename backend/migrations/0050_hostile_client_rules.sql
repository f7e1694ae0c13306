-- Rules that hold whatever a client sends: names, first members, server times, who may
-- call which function, and which sign-in a session-sensitive procedure trusts.

-- Usernames: the local part of the sign-in address. Metadata may only repeat it (in
-- another case); blanks, controls, invisible characters and lengths outside 3..30 are
-- refused, as the client's own users table stores no other names.
create or replace function public.handle_new_user() returns trigger
  language plpgsql
  security definer
  set search_path = ''
as $$
declare
  v_local    text := split_part(coalesce(new.email, ''), '@', 1);
  v_given    text := new.raw_user_meta_data ->> 'username';
  v_username text := coalesce(v_given, v_local);
begin
  if lower(v_username) <> lower(v_local) then
    raise exception 'the username must be the local part of the email address' using errcode = '22023';
  end if;
  if v_username ~ '[[:space:][:cntrl:]\u00ad\u034f\u061c\u115f\u1160\u17b4\u17b5\u180e\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0]'
     or char_length(v_username) not between 3 and 30 then
    raise exception 'the username must have 3 to 30 visible characters' using errcode = '22023';
  end if;
  -- A name taken already fails here with a unique violation.
  insert into public.username_claims (username_key, user_id)
    values (lower(v_username), new.id);
  insert into public.profiles (id, username, display_name, avatar_url)
    values (new.id,
            v_username,
            coalesce(nullif(new.raw_user_meta_data ->> 'name', ''), v_username),
            nullif(new.raw_user_meta_data ->> 'avatar_url', ''));
  return new;
end
$$;

-- Times of record are the server's: set on insert, kept on update.
create or replace function public.stamp_server_times() returns trigger
  language plpgsql
  set search_path = ''
as $$
declare
  v_column text;
  v_times  jsonb := '{}'::jsonb;
begin
  foreach v_column in array tg_argv loop
    if tg_op = 'INSERT' then
      v_times := v_times || jsonb_build_object(v_column, now());
    else
      v_times := v_times || jsonb_build_object(v_column, to_jsonb(old) -> v_column);
    end if;
  end loop;
  new := jsonb_populate_record(new, v_times);
  return new;
end
$$;

drop trigger if exists conversations_server_times on public.conversations;
create trigger conversations_server_times before insert or update on public.conversations
  for each row execute function public.stamp_server_times('created_at');
drop trigger if exists participants_server_times on public.participants;
create trigger participants_server_times before insert or update on public.participants
  for each row execute function public.stamp_server_times('joined_at');
drop trigger if exists user_public_keys_server_times on public.user_public_keys;
create trigger user_public_keys_server_times before insert or update on public.user_public_keys
  for each row execute function public.stamp_server_times('created_at');
drop trigger if exists group_encryption_epochs_server_times on public.group_encryption_epochs;
create trigger group_encryption_epochs_server_times before insert or update on public.group_encryption_epochs
  for each row execute function public.stamp_server_times('created_at');
drop trigger if exists group_key_wraps_server_times on public.group_key_wraps;
create trigger group_key_wraps_server_times before insert or update on public.group_key_wraps
  for each row execute function public.stamp_server_times('created_at');

-- Whether the caller created the conversation and nobody has joined it yet. Runs as its
-- owner so that the participants policy can ask it; it answers only about the caller's
-- own conversations.
create or replace function public.conversation_awaits_creator(p_conversation_id uuid)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from public.conversations c
                   where c.id = p_conversation_id and c.created_by = auth.uid())
       and not exists (select 1 from public.participants p where p.conversation_id = p_conversation_id);
$$;

-- A client adds only itself, as the accepted admin of a conversation it created and that
-- has nobody in it yet; everyone else joins through the invitation procedures.
drop policy if exists participants_added_by_creator on public.participants;
drop policy if exists participants_creator_joins_first on public.participants;
create policy participants_creator_joins_first on public.participants
    for insert to authenticated
    with check (user_id = auth.uid()
                and role = 'admin'
                and left_at is null
                and coalesce(invite_status, 'accepted') = 'accepted'
                and invited_by is null
                and public.conversation_awaits_creator(conversation_id));

-- The sign-in of the calling session, not the account's latest one anywhere: the
-- authentication times that the session's access token carries.
create or replace function public.session_authenticated_at() returns timestamptz
  language sql
  stable
  set search_path = ''
as $$
  select to_timestamp(max((a ->> 'timestamp')::double precision))
    from jsonb_array_elements(case when jsonb_typeof(auth.jwt() -> 'amr') = 'array'
                                   then auth.jwt() -> 'amr' else '[]'::jsonb end) a
   where jsonb_typeof(a -> 'timestamp') = 'number'
$$;

create or replace function public.reset_identity_key(p_public_key text, p_device_id text,
                                                     p_revoke_others boolean default true)
returns text
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller    uuid := auth.uid();
    v_linked_at timestamptz;
    v_signed_in timestamptz := public.session_authenticated_at();
    v_others    integer;
    v_version   integer;
    v_key_id    uuid := gen_random_uuid();
begin
    if v_caller is null then
        raise exception 'reset_identity_key: not signed in' using errcode = 'insufficient_privilege';
    end if;
    if p_public_key is null or length(p_public_key) = 0 then
        raise exception 'reset_identity_key: a public key is required' using errcode = '22023';
    end if;
    if not public.is_published_p256_key(p_public_key) then
        raise exception 'reset_identity_key: the public key is not the base64 of a 65-byte uncompressed P-256 point'
            using errcode = '22023';
    end if;
    perform pg_advisory_xact_lock(hashtext('identity:' || v_caller::text));

    select d.linked_at into v_linked_at from public.account_devices d
     where d.device_id = p_device_id and d.user_id = v_caller and d.revoked_at is null;
    if not found then
        raise exception 'reset_identity_key: velm_code=unknown_device' using errcode = 'P0001';
    end if;

    if v_signed_in is null or v_signed_in < now() - interval '5 minutes' then
        raise exception 'reset_identity_key: velm_code=recent_reauth_required' using errcode = 'P0001';
    end if;

    select count(*) into v_others from public.account_devices d
     where d.user_id = v_caller and d.device_id <> p_device_id and d.revoked_at is null;
    if v_others > 0 and not coalesce(p_revoke_others, false) then
        raise exception 'reset_identity_key: velm_code=other_devices_linked' using errcode = 'P0001';
    end if;
    -- A device that has only just joined may not push out the devices that were there.
    if v_others > 0 and v_linked_at > now() - interval '24 hours' then
        raise exception 'reset_identity_key: velm_code=bootstrap_too_young' using errcode = 'P0001';
    end if;

    select coalesce(max(k.key_version), 0) into v_version from public.user_public_keys k where k.user_id = v_caller;
    update public.user_public_keys set is_active = false where user_id = v_caller and is_active;
    insert into public.user_public_keys (key_id, user_id, public_key, key_version, algorithm, is_active, key_type)
    values (v_key_id, v_caller, p_public_key, v_version + 1, 'ECDH_P256', true, 'master');

    update public.account_devices set identity_key_id = v_key_id
     where device_id = p_device_id and user_id = v_caller;
    if coalesce(p_revoke_others, false) then
        update public.account_devices set revoked_at = now()
         where user_id = v_caller and device_id <> p_device_id and revoked_at is null;
    end if;
    return v_key_id::text;
end;
$$;

-- The schema's default privileges grant every new function to the API roles by name, so
-- a revoke from public alone leaves them callable by anon. Each function states who
-- may call it.
revoke all on function public.handle_new_user() from public, anon, authenticated;
revoke all on function public.profiles_touch_updated_at() from public, anon, authenticated;
revoke all on function public.user_public_keys_client_guard() from public, anon, authenticated;
revoke all on function public.stamp_server_times() from public, anon, authenticated;
revoke all on function public.is_conversation_participant(uuid, uuid) from public, anon;
revoke all on function public.conversation_awaits_creator(uuid) from public, anon;
revoke all on function public.session_authenticated_at() from public, anon;
revoke all on function public.rotate_group_epoch_atomic(uuid, integer, uuid, text, jsonb, uuid) from public, anon;
revoke all on function public.revoke_account_device(text) from public, anon;
revoke all on function public.claim_identity_key(uuid, text) from public, anon;
revoke all on function public.reset_identity_key(text, text, boolean) from public, anon;
revoke all on function public.is_published_p256_key(text) from public, anon;
grant execute on function public.is_conversation_participant(uuid, uuid) to authenticated, service_role;
grant execute on function public.conversation_awaits_creator(uuid) to authenticated;
grant execute on function public.session_authenticated_at() to authenticated;
grant execute on function public.rotate_group_epoch_atomic(uuid, integer, uuid, text, jsonb, uuid) to authenticated, service_role;
grant execute on function public.revoke_account_device(text) to authenticated;
grant execute on function public.claim_identity_key(uuid, text) to authenticated;
grant execute on function public.reset_identity_key(text, text, boolean) to authenticated;
grant execute on function public.is_published_p256_key(text) to authenticated;
