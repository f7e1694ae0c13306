-- A removed device's open realtime socket is closed with its removal, not when its token
-- runs out: the revocation names the ended session to the local server's listener, and
-- the server asks whether a joining token's session is a removed device's.

create or replace function public.device_session_removed(p_session text)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select p_session ~ '^[0-9a-fA-F-]{36}$'
       and exists (select 1 from public.account_devices d
                   where d.session_id = p_session::uuid and d.revoked_at is not null)
       and not exists (select 1 from auth.sessions s where s.id = p_session::uuid);
$$;

create or replace function public.require_live_device_session(p_session text)
returns void
language plpgsql
stable
security definer
set search_path = public, pg_temp
as $$
begin
    if coalesce(public.device_session_removed(p_session), false) then
        raise exception 'this device was removed from the account: velm_code=device_removed'
            using errcode = '28000';
    end if;
end;
$$;

create or replace function public.account_devices_end_revoked()
returns trigger
language plpgsql
security definer
set search_path = public, pg_temp
as $$
begin
    if new.session_id is not null then
        update auth.refresh_tokens set revoked = true, updated_at = now()
         where session_id = new.session_id and not revoked;
        delete from auth.sessions where id = new.session_id and user_id = new.user_id;
        -- Heard at commit by whoever listens (the local server closes the session's channels).
        perform pg_notify('devbackend_session_ended', new.session_id::text);
    end if;
    if not exists (select 1 from public.account_devices d
                   where d.user_id = new.user_id and d.revoked_at is null) then
        update public.user_public_keys set is_active = false where user_id = new.user_id and is_active;
    end if;
    return null;
end;
$$;

revoke all on function public.device_session_removed(text) from public, anon, authenticated, service_role;
grant execute on function public.device_session_removed(text) to authenticator;
revoke all on function public.account_devices_end_revoked() from public, anon, authenticated;
