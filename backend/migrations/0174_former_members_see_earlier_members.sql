-- A member who left still reads who was in the group with him: the rows of members who
-- joined before he left. Those who joined later stay hidden from him.
create or replace function public.member_seen_before_leaving(p_conversation_id uuid, p_joined_at timestamptz)
returns boolean
language sql
stable
security definer
set search_path = public, pg_temp
as $$
    select exists (select 1 from public.participants p
                   where p.conversation_id = p_conversation_id and p.user_id = auth.uid()
                     and p.left_at is not null and p_joined_at <= p.left_at);
$$;

revoke all on function public.member_seen_before_leaving(uuid, timestamptz) from public, anon;
grant execute on function public.member_seen_before_leaving(uuid, timestamptz) to authenticated, service_role;

drop policy if exists participants_read on public.participants;
create policy participants_read on public.participants
    for select to authenticated
    using (user_id = auth.uid()
           or public.is_conversation_participant(conversation_id, auth.uid())
           or public.member_seen_before_leaving(conversation_id, joined_at));
