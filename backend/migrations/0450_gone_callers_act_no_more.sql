-- A token outlives what signed it in: after a device's removal its session is gone, after
-- an account's deletion the account and its device rows are. Neither may act any more, so a
-- deleted account's token leaves no device row, key, object or message behind that no live
-- account owns. The local server asks before it serves a token's request, function or
-- broadcast; a hosted project's own servers do not, so the rows and channels that such a
-- token could write refuse it themselves.

-- 'device_removed' or 'account_deleted' for a caller that may no longer act, else null. A
-- token without a user (an API key) or without a session passes the session test.
create or replace function public.caller_gone(p_session text, p_user text)
returns text
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select case
        when coalesce(public.device_session_removed(p_session), false) then 'device_removed'
        when p_user ~ '^[0-9a-fA-F-]{36}$'
             and not exists (select 1 from auth.users u where u.id = p_user::uuid) then 'account_deleted'
    end;
$$;

create or replace function public.require_live_caller(p_session text, p_user text)
returns void
language plpgsql
stable
security definer
set search_path = public, pg_temp
as $$
declare
    v_gone text := public.caller_gone(p_session, p_user);
begin
    if v_gone = 'device_removed' then
        raise exception 'this device was removed from the account: velm_code=device_removed' using errcode = '28000';
    elsif v_gone = 'account_deleted' then
        raise exception 'this account was deleted: velm_code=account_deleted' using errcode = '28000';
    end if;
end;
$$;

-- The same question about the caller of the current statement, for the policies below.
create or replace function public.caller_is_live()
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select public.caller_gone(auth.jwt() ->> 'session_id', auth.jwt() ->> 'sub') is null;
$$;

revoke all on function public.caller_gone(text, text) from public, anon, authenticated, service_role;
revoke all on function public.require_live_caller(text, text) from public, anon, authenticated, service_role;
grant execute on function public.require_live_caller(text, text) to authenticator;
revoke all on function public.caller_is_live() from public, anon;
grant execute on function public.caller_is_live() to authenticated;

drop policy if exists account_devices_live_caller on public.account_devices;
create policy account_devices_live_caller on public.account_devices
    as restrictive for insert to authenticated with check (public.caller_is_live());

drop policy if exists user_public_keys_live_caller on public.user_public_keys;
create policy user_public_keys_live_caller on public.user_public_keys
    as restrictive for insert to authenticated with check (public.caller_is_live());

drop policy if exists objects_live_caller on storage.objects;
create policy objects_live_caller on storage.objects
    as restrictive for insert to authenticated with check (public.caller_is_live());

-- Joins read and broadcasts write these rows: a gone caller does neither on a private topic.
drop policy if exists messages_live_caller_reads on realtime.messages;
create policy messages_live_caller_reads on realtime.messages
    as restrictive for select to authenticated using (public.caller_is_live());

drop policy if exists messages_live_caller_writes on realtime.messages;
create policy messages_live_caller_writes on realtime.messages
    as restrictive for insert to authenticated with check (public.caller_is_live());

-- The procedures that run as their owner take their caller from here: a gone caller is
-- refused by each of them as by the local server.
create or replace function public.require_caller(p_procedure text)
returns uuid
language plpgsql
stable
set search_path = ''
as $$
declare
    v_caller uuid := auth.uid();
begin
    if v_caller is null then
        raise exception '%: not signed in', p_procedure using errcode = 'insufficient_privilege';
    end if;
    perform public.require_live_caller(auth.jwt() ->> 'session_id', v_caller::text);
    return v_caller;
end;
$$;
revoke all on function public.require_caller(text) from public, anon, authenticated, service_role;
