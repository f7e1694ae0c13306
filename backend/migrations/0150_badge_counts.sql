-- The unread total each account last reported, so that a push sent by the server can carry
-- the badge. Each account sees and sets only its own count, which is never negative;
-- nobody writes the table directly.
create table if not exists public.badge_counts (
    user_id    uuid primary key references public.profiles (id) on delete cascade,
    count      integer not null default 0 check (count >= 0),
    updated_at timestamptz not null default now()
);

alter table public.badge_counts enable row level security;
revoke all on public.badge_counts from anon, authenticated;
grant select on public.badge_counts to authenticated;
grant all on public.badge_counts to service_role;

drop policy if exists badge_counts_read_by_owner on public.badge_counts;
create policy badge_counts_read_by_owner on public.badge_counts
    for select to authenticated
    using (user_id = auth.uid());

-- Sets the caller's own count; a negative or missing count is refused.
create or replace function public.reset_badge_count(p_count integer)
returns void
language plpgsql
security definer
set search_path = public, pg_temp
as $$
declare
    v_caller uuid := public.require_caller('reset_badge_count');
begin
    if p_count is null or p_count < 0 then
        raise exception 'reset_badge_count: the count must be zero or more' using errcode = '22023';
    end if;
    if not exists (select 1 from public.profiles where id = v_caller) then
        raise exception 'user_not_found' using errcode = 'P0001';
    end if;
    insert into public.badge_counts as b (user_id, count, updated_at)
    values (v_caller, p_count, now())
    on conflict (user_id) do update set count = excluded.count, updated_at = excluded.updated_at;
end;
$$;

revoke all on function public.reset_badge_count(integer) from public, anon;
grant execute on function public.reset_badge_count(integer) to authenticated, service_role;
