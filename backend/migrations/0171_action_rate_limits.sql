-- How often one account may ask something of other accounts: friend requests, the intro
-- messages they carry and group invitations. Past the bound the procedure is refused with
-- the HTTP status 429 (the code PT429) and says when it may be asked again.

create table if not exists public.account_action_limits (
    action         text primary key,
    max_count      integer not null check (max_count > 0),
    window_seconds integer not null check (window_seconds > 0),
    description    text not null
);

insert into public.account_action_limits (action, max_count, window_seconds, description) values
    ('friend_request', 30, 3600, 'friend requests'),
    ('intro_message', 10, 3600, 'intro messages'),
    ('group_invite', 100, 3600, 'group invitations')
on conflict (action) do nothing;

create table if not exists public.account_action_counts (
    user_id      uuid not null references public.profiles (id) on delete cascade,
    action       text not null references public.account_action_limits (action) on delete cascade,
    window_start timestamptz not null,
    count        integer not null,
    primary key (user_id, action)
);

alter table public.account_action_limits enable row level security;
alter table public.account_action_counts enable row level security;
revoke all on public.account_action_limits, public.account_action_counts from anon, authenticated;
grant all on public.account_action_limits, public.account_action_counts to service_role;

-- Counts one action of the account in its current window; refuses it past the bound.
create or replace function public.take_account_action(p_user uuid, p_action text)
returns void
language plpgsql
security definer
set search_path = ''
as $$
declare
    v_limit public.account_action_limits%rowtype;
    v_start timestamptz;
    v_count integer;
begin
    select * into v_limit from public.account_action_limits l where l.action = p_action;
    if not found then
        return;
    end if;
    insert into public.account_action_counts as c (user_id, action, window_start, count)
    values (p_user, p_action, now(), 1)
    on conflict (user_id, action) do update
        set count = case when c.window_start <= now() - make_interval(secs => v_limit.window_seconds) then 1
                         else c.count + 1 end,
            window_start = case when c.window_start <= now() - make_interval(secs => v_limit.window_seconds) then now()
                                else c.window_start end
    returning c.window_start, c.count into v_start, v_count;
    if v_count > v_limit.max_count then
        raise exception 'rate_limited: at most % % per % seconds', v_limit.max_count, v_limit.description,
                        v_limit.window_seconds
            using errcode = 'PT429',
                  hint = format('Try again after %s.',
                                to_char((v_start + make_interval(secs => v_limit.window_seconds)) at time zone 'UTC',
                                        'YYYY-MM-DD"T"HH24:MI:SS"Z"'));
    end if;
end;
$$;
revoke all on function public.take_account_action(uuid, text) from public, anon, authenticated, service_role;
