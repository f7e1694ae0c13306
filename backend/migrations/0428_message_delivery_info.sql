-- Who received and read one message, for its sender's message info page. Only the sender
-- asks, and only while he is an active member of the message's conversation; anyone else,
-- and an unknown id, get the same refusal, so the answer tells a stranger nothing.
create or replace function public.get_group_message_delivery_info(p_message_id uuid)
returns jsonb
language plpgsql
stable
security definer
set search_path = ''
as $$
declare
    v_caller  uuid := public.require_caller('get_group_message_delivery_info');
    v_message public.messages%rowtype;
    v_group   boolean;
begin
    select * into v_message from public.messages m where m.id = p_message_id;
    if not found or v_message.sender_id <> v_caller
       or not public.messages_active_member(v_message.conversation_id, v_caller) then
        return jsonb_build_object('success', false, 'error', 'Message not found');
    end if;
    select coalesce(c.is_group, false) into v_group from public.conversations c where c.id = v_message.conversation_id;
    return jsonb_build_object(
        'success', true,
        'sent_at', v_message.created_at,
        'recipients', coalesce((
            select jsonb_agg(jsonb_build_object(
                       'user_id', p.user_id,
                       'display_name', coalesce(nullif(btrim(pr.display_name), ''), pr.username),
                       -- A direct message keeps its one recipient's times on the row itself.
                       'delivered_at', coalesce(r.delivered_at, case when not v_group then v_message.delivered_at end),
                       'read_at', coalesce(r.read_at, case when not v_group then v_message.read_at end))
                   order by p.joined_at, p.user_id)
              from public.participants p
              left join public.profiles pr on pr.id = p.user_id
              left join public.message_delivery_receipts r on r.message_id = v_message.id and r.user_id = p.user_id
             where p.conversation_id = v_message.conversation_id and p.user_id <> v_caller
               and p.left_at is null and coalesce(p.invite_status, 'accepted') = 'accepted'), '[]'::jsonb));
end;
$$;

revoke all on function public.get_group_message_delivery_info(uuid) from public, anon;
grant execute on function public.get_group_message_delivery_info(uuid) to authenticated;
