-- Device linking: the server keeps the starts of each account's links, so the limits hold
-- whatever a client does. A start opens the account's "provision:" topic for writing for
-- the life of a code; the existing device claims the code once before it sends the key.

create table if not exists public.device_link_starts (
    user_id     uuid not null,
    rid         text not null check (rid ~ '^[0-9A-HJKMNP-TV-Z]{8}$'),
    started_at  timestamptz not null default now(),
    claimed_at  timestamptz,
    claimed_by  text,
    primary key (user_id, rid)
);
create index if not exists device_link_starts_recent on public.device_link_starts (user_id, started_at desc);

alter table public.device_link_starts enable row level security;
revoke all on public.device_link_starts from anon, authenticated;
grant all on public.device_link_starts to service_role;

-- Records a start of the caller's account; the eleventh within an hour is refused.
create or replace function public.begin_device_link(p_rid text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := auth.uid();
begin
    if v_caller is null then
        raise exception 'begin_device_link: not signed in' using errcode = 'insufficient_privilege';
    end if;
    if p_rid is null or p_rid !~ '^[0-9A-HJKMNP-TV-Z]{8}$' then
        raise exception 'begin_device_link: velm_code=bad_code' using errcode = '22023';
    end if;
    perform pg_advisory_xact_lock(hashtext('device_link:' || v_caller::text));
    if (select count(*) from public.device_link_starts s
         where s.user_id = v_caller and s.started_at > now() - interval '1 hour') >= 10 then
        raise exception 'begin_device_link: velm_code=too_many_starts' using errcode = 'P0001';
    end if;
    insert into public.device_link_starts (user_id, rid) values (v_caller, p_rid);
exception when unique_violation then
    raise exception 'begin_device_link: velm_code=code_used' using errcode = 'P0001';
end;
$$;

-- The existing device takes a started code of its account before it sends the key: a code
-- taken by another device, an expired one and a full account are refused. The same device
-- may take its code again (a resend after a failed send).
create or replace function public.claim_device_link(p_rid text, p_device_id text)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := auth.uid();
    v_start  public.device_link_starts%rowtype;
begin
    if v_caller is null then
        raise exception 'claim_device_link: not signed in' using errcode = 'insufficient_privilege';
    end if;
    perform pg_advisory_xact_lock(hashtext('device_link:' || v_caller::text));
    select * into v_start from public.device_link_starts s
     where s.user_id = v_caller and s.rid = p_rid for update;
    if not found or v_start.started_at < now() - interval '200 seconds' then
        raise exception 'claim_device_link: velm_code=unknown_code' using errcode = 'P0001';
    end if;
    if v_start.claimed_at is not null and v_start.claimed_by is distinct from coalesce(p_device_id, '') then
        raise exception 'claim_device_link: velm_code=code_used' using errcode = 'P0001';
    end if;
    if (select count(*) from public.account_devices d where d.user_id = v_caller and d.revoked_at is null) >= 4 then
        raise exception 'claim_device_link: velm_code=device_limit' using errcode = 'P0001';
    end if;
    update public.device_link_starts set claimed_at = coalesce(claimed_at, now()), claimed_by = coalesce(p_device_id, '')
     where user_id = v_caller and rid = p_rid;
end;
$$;

revoke all on function public.begin_device_link(text) from public, anon;
revoke all on function public.claim_device_link(text, text) from public, anon;
grant execute on function public.begin_device_link(text) to authenticated;
grant execute on function public.claim_device_link(text, text) to authenticated;

-- Whether the caller's account has a code in its lifetime: only then may its devices
-- broadcast on "provision:<user id>".
create or replace function public.device_link_open()
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from public.device_link_starts s
                    where s.user_id = auth.uid() and s.started_at > now() - interval '200 seconds')
$$;
revoke all on function public.device_link_open() from public, anon;
grant execute on function public.device_link_open() to authenticated;

drop policy if exists provision_own_account_posts on realtime.messages;
create policy provision_own_account_posts on realtime.messages
    for insert to authenticated
    with check (extension = 'broadcast' and realtime.topic() = 'provision:' || auth.uid()::text
                and public.device_link_open());
