-- Published identity keys: one active P-256 public key per account.
-- Readers take the active row with the highest key_version as the account key.

create table if not exists public.user_public_keys (
    key_id      uuid primary key,
    user_id     uuid not null,
    public_key  text not null,
    key_version integer not null default 1,
    algorithm   text not null default 'ECDH_P256',
    created_at  timestamptz not null default now(),
    is_active   boolean not null default true,
    key_type    text not null default 'master'
);

-- A second active key for one account fails with a unique violation (23505): the device
-- that published second learns that another device minted first.
create unique index if not exists user_public_keys_one_active_per_user
    on public.user_public_keys (user_id) where is_active;

create index if not exists user_public_keys_user_version
    on public.user_public_keys (user_id, key_version desc);

alter table public.user_public_keys enable row level security;

revoke all on public.user_public_keys from anon, authenticated;
-- update is granted only so that an upsert that repeats an accepted publish succeeds; the
-- guard below refuses every change that matters.
grant select, insert, update on public.user_public_keys to authenticated;
grant all on public.user_public_keys to service_role;

drop policy if exists user_public_keys_read on public.user_public_keys;
create policy user_public_keys_read on public.user_public_keys
    for select to authenticated using (true);

drop policy if exists user_public_keys_insert_own on public.user_public_keys;
create policy user_public_keys_insert_own on public.user_public_keys
    for insert to authenticated
    with check (user_id = auth.uid() and is_active and key_version = 1);

drop policy if exists user_public_keys_update_own on public.user_public_keys;
create policy user_public_keys_update_own on public.user_public_keys
    for update to authenticated
    using (user_id = auth.uid()) with check (user_id = auth.uid());

-- Clients publish only the first key of their account and never change is_active,
-- key_version, public_key or the row's identity; the server's own procedures (which run
-- as their owner) may.
create or replace function public.user_public_keys_client_guard()
returns trigger
language plpgsql
set search_path = public, pg_temp
as $$
begin
    if current_user not in ('anon', 'authenticated') then
        return new;
    end if;
    if tg_op = 'INSERT' then
        if exists (select 1 from public.user_public_keys k
                   where k.user_id = new.user_id and k.key_id <> new.key_id) then
            raise exception 'account % already has a published identity key', new.user_id
                using errcode = 'unique_violation';
        end if;
        return new;
    end if;
    if new.key_id is distinct from old.key_id
       or new.user_id is distinct from old.user_id
       or new.public_key is distinct from old.public_key
       or new.key_version is distinct from old.key_version
       or new.is_active is distinct from old.is_active then
        raise exception 'published identity keys are changed only by the server'
            using errcode = 'insufficient_privilege';
    end if;
    return new;
end;
$$;

drop trigger if exists user_public_keys_client_guard on public.user_public_keys;
create trigger user_public_keys_client_guard
    before insert or update on public.user_public_keys
    for each row execute function public.user_public_keys_client_guard();
