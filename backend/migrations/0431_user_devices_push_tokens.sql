-- The push token of each signed-in device, so that the backend can wake it: one row per
-- user and installation, and the latest token on the user's profile.

create table if not exists public.user_devices (
    id                uuid primary key default gen_random_uuid(),
    user_id           uuid not null references public.profiles (id) on delete cascade,
    fcm_token         text not null check (char_length(fcm_token) between 1 and 4096),
    device_identifier text not null check (char_length(device_identifier) between 1 and 200),
    device_type       text check (char_length(device_type) <= 50),
    device_name       text check (char_length(device_name) <= 200),
    platform          text check (char_length(platform) <= 50),
    app_version       text check (char_length(app_version) <= 100),
    is_active         boolean not null default true,
    token_status      text not null default 'active' check (token_status in ('active', 'invalid')),
    last_used_at      timestamptz,
    created_at        timestamptz not null default now(),
    unique (user_id, device_identifier)
);

create index if not exists user_devices_token on public.user_devices (fcm_token);

alter table public.user_devices enable row level security;

revoke all on public.user_devices from anon, authenticated;
grant select, insert, update, delete on public.user_devices to authenticated;
grant all on public.user_devices to service_role;

-- A device's token is its account's business only: another account reads, changes and
-- removes none of it.
drop policy if exists user_devices_own on public.user_devices;
create policy user_devices_own on public.user_devices
    for all to authenticated using (user_id = auth.uid()) with check (user_id = auth.uid());

alter table public.profiles add column if not exists fcm_token text
    check (fcm_token is null or char_length(fcm_token) between 1 and 4096);
grant update (fcm_token) on public.profiles to authenticated;
