-- The devices of each account: one row per device key id, unique across all accounts.

create table if not exists public.account_devices (
    device_id       text primary key,
    user_id         uuid not null,
    display_name    text,
    platform        text not null check (platform in ('android', 'ios', 'windows', 'macos')),
    app_version     text,
    is_primary      boolean not null default false,
    linked_at       timestamptz not null default now(),
    last_seen_at    timestamptz not null default now(),
    origin          text not null default 'bootstrap' check (origin in ('bootstrap', 'link')),
    revoked_at      timestamptz,
    identity_key_id uuid
);

create index if not exists account_devices_user on public.account_devices (user_id, last_seen_at desc);

alter table public.account_devices enable row level security;

revoke all on public.account_devices from anon, authenticated;
-- A client inserts the row of its own device and afterwards changes only these three
-- columns; revocation and key binding go through the procedures below.
grant select on public.account_devices to authenticated;
grant insert (device_id, user_id, display_name, platform, app_version, last_seen_at, origin)
    on public.account_devices to authenticated;
grant update (last_seen_at, display_name, app_version) on public.account_devices to authenticated;
grant all on public.account_devices to service_role;

-- Other accounts' rows are invisible: a foreign device id updates nothing and reads nothing.
drop policy if exists account_devices_read_own on public.account_devices;
create policy account_devices_read_own on public.account_devices
    for select to authenticated using (user_id = auth.uid());

drop policy if exists account_devices_insert_own on public.account_devices;
create policy account_devices_insert_own on public.account_devices
    for insert to authenticated with check (user_id = auth.uid());

drop policy if exists account_devices_update_own on public.account_devices;
create policy account_devices_update_own on public.account_devices
    for update to authenticated using (user_id = auth.uid()) with check (user_id = auth.uid());

-- Revokes one device of the caller's account.
create or replace function public.revoke_account_device(p_device_id text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := auth.uid();
begin
    if v_caller is null then
        raise exception 'revoke_account_device: not signed in' using errcode = 'insufficient_privilege';
    end if;
    update public.account_devices
       set revoked_at = coalesce(revoked_at, now())
     where device_id = p_device_id and user_id = v_caller;
    if not found then
        raise exception 'revoke_account_device: velm_code=unknown_device' using errcode = 'P0001';
    end if;
end;
$$;

revoke all on function public.revoke_account_device(text) from public, anon;
grant execute on function public.revoke_account_device(text) to authenticated;
