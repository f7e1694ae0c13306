-- A device's sign-in belongs to its device row: the row remembers the session that wrote
-- it, and revoking the row ends that session, whoever revokes it (a removal from another
-- device, the device's own sign-out, a reset that pushes the other devices out). When the
-- last device of an account goes, the account's key goes inactive with it, since no device
-- holds it any more: senders then wait for the next key instead of encrypting to this one.
-- Linux computers register as what they are.

alter table public.account_devices drop constraint if exists account_devices_platform_check;
alter table public.account_devices add constraint account_devices_platform_check
    check (platform in ('android', 'ios', 'windows', 'macos', 'linux'));

alter table public.account_devices add column if not exists session_id uuid;
create index if not exists account_devices_session on public.account_devices (session_id)
    where session_id is not null;

-- A client's own write of its row binds the row to the session it signs in with; the
-- server's procedures (which run as their owner) leave the binding as it is.
create or replace function public.account_devices_bind_session()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
declare
    v_session text := auth.jwt() ->> 'session_id';
begin
    if current_user = 'authenticated' and new.revoked_at is null and v_session is not null
       and v_session ~ '^[0-9a-fA-F-]{36}$' then
        new.session_id := v_session::uuid;
    elsif tg_op = 'UPDATE' then
        new.session_id := old.session_id;
    else
        new.session_id := null;
    end if;
    return new;
end;
$$;

drop trigger if exists account_devices_bind_session on public.account_devices;
create trigger account_devices_bind_session
    before insert or update on public.account_devices
    for each row execute function public.account_devices_bind_session();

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
    end if;
    if not exists (select 1 from public.account_devices d
                   where d.user_id = new.user_id and d.revoked_at is null) then
        update public.user_public_keys set is_active = false where user_id = new.user_id and is_active;
    end if;
    return null;
end;
$$;

drop trigger if exists account_devices_end_revoked on public.account_devices;
create trigger account_devices_end_revoked
    after update of revoked_at on public.account_devices
    for each row when (old.revoked_at is null and new.revoked_at is not null)
    execute function public.account_devices_end_revoked();

-- Refuses a request whose token belongs to the session of a revoked device: its
-- removal ends what it may read at once, not when its token runs out. The local server
-- calls it before it serves a token's request; a token that names no session passes.
create or replace function public.require_live_device_session(p_session text)
returns void
language plpgsql
stable
security definer
set search_path = public, pg_temp
as $$
begin
    if p_session is null or p_session !~ '^[0-9a-fA-F-]{36}$' then
        return;
    end if;
    if exists (select 1 from public.account_devices d
               where d.session_id = p_session::uuid and d.revoked_at is not null)
       and not exists (select 1 from auth.sessions s where s.id = p_session::uuid) then
        raise exception 'this device was removed from the account: velm_code=device_removed'
            using errcode = '28000';
    end if;
end;
$$;

revoke all on function public.require_live_device_session(text) from public, anon, authenticated, service_role;
grant execute on function public.require_live_device_session(text) to authenticator;

revoke all on function public.account_devices_bind_session() from public, anon, authenticated;
revoke all on function public.account_devices_end_revoked() from public, anon, authenticated;
