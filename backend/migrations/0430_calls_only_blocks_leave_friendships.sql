-- A block of calls alone keeps messages open, so it stops neither a friend request (nor
-- its answers) nor an invitation into a group: only a block that covers messages counts,
-- either way between the two accounts.
create or replace function public.friendship_blocked_between(p_one uuid, p_two uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
    select public.messages_block_of(p_one, p_two) or public.messages_block_of(p_two, p_one);
$$;
revoke all on function public.friendship_blocked_between(uuid, uuid) from public, anon, authenticated, service_role;

