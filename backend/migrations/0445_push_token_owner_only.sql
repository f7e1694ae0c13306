-- A profile's push token is its owner's business only: signed-in accounts read every other
-- column of every profile, and the owner reads its own token with own_push_token(). The
-- table-wide select grant of 0001 becomes one grant per column, so a query that names the
-- token, filters on it or asks for every column ("select=*", "returning *") is refused with
-- "permission denied"; readers name the columns they read. A column added to profiles later
-- is readable by signed-in accounts only once it is granted too.

revoke select on public.profiles from authenticated;

do $$
declare
    v_columns text;
begin
    select string_agg(quote_ident(a.attname), ', ' order by a.attnum) into v_columns
    from pg_attribute a
    where a.attrelid = 'public.profiles'::regclass and a.attnum > 0 and not a.attisdropped
      and a.attname <> 'fcm_token';
    execute format('grant select (%s) on public.profiles to authenticated', v_columns);
end;
$$;

-- The signed-in account's own push token, or null.
create or replace function public.own_push_token()
returns text
language sql
stable
security definer
set search_path = ''
as $$
    select p.fcm_token from public.profiles p where p.id = auth.uid();
$$;
revoke all on function public.own_push_token() from public, anon;
grant execute on function public.own_push_token() to authenticated;
